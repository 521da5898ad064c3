// The tiloma program run as a child process in a temporary home.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_file.h"
#include "support/display_session.h"
#include "support/gguf_writer.h"
#include "support/loopback_client.h"
#include "utils/file.h"

extern char** environ;

namespace test_support {

using namespace std::chrono_literals;
using std::filesystem::path;

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(runtime_);
        std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    }

    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Starts the program with the arguments in the temporary home; its
    // output goes to <name>.stdout and <name>.stderr there.
    void start(const std::vector<std::string>& arguments) { pid_ = spawn(arguments, "program"); }

    pid_t spawn(const std::vector<std::string>& arguments, const std::string& name) {
        return spawn_program(TILOMA_PROGRAM, arguments, name);
    }

    // Another program (a path) with the program's environment and more;
    // its standard output goes to stdout_fd when one is given.
    pid_t spawn_program(const std::string& program, const std::vector<std::string>& arguments, const std::string& name,
                        const std::vector<std::string>& more_environment = {}, int stdout_fd = -1) {
        std::vector<std::string> environment = extra_environment_;
        environment.insert(environment.end(), more_environment.begin(), more_environment.end());
        const auto given = [&](std::string_view variable) {
            return std::any_of(environment.begin(), environment.end(), [&](const std::string& set) {
                return variable.starts_with(set.substr(0, set.find('=') + 1));
            });
        };
        for (const std::string& fixed : {"HOME=" + (root_ / "home").string(), "XDG_RUNTIME_DIR=" + runtime_.string(),
                                         std::string("TILOMA_LOG=warn")}) {
            if (!given(fixed)) environment.push_back(fixed);
        }
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view variable = *entry;
            // Without a display the program runs headless.
            if (!given(variable) && !variable.starts_with("HOME=") && !variable.starts_with("XDG_") &&
                !variable.starts_with("TILOMA_LOG=") && !variable.starts_with("DISPLAY=") &&
                !variable.starts_with("WAYLAND_DISPLAY=")) {
                environment.emplace_back(variable);
            }
        }
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const path out = root_ / (name + ".stdout");
        const path err = root_ / (name + ".stderr");
        if (stdout_fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addchdir_np(&actions, root_.c_str());
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    // The exit status, once the program has ended (none: still running
    // after the timeout, or ended by a signal).
    std::optional<int> wait_exit(std::chrono::seconds timeout = 60s) { return wait_exit(pid_, timeout); }

    static std::optional<int> wait_exit(pid_t& pid, std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                if (WIFEXITED(status)) return WEXITSTATUS(status);
                return std::nullopt;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    // The threads of the process (id and name) that do not block SIGINT
    // and SIGTERM: a stop signal sent to the process may land on one of
    // them and end it at once.
    static std::vector<std::string> threads_taking_stop_signals(pid_t pid) {
        std::vector<std::string> taking;
        const std::uint64_t stops = (std::uint64_t{1} << (SIGINT - 1)) | (std::uint64_t{1} << (SIGTERM - 1));
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
            const auto status = utils::read_file(task.path() / "status");
            if (!status) continue;  // it ended meanwhile
            const auto field = [&](std::string_view name) {
                const std::size_t at = status->find(std::string(name) + ":\t");
                if (at == std::string::npos) return std::string();
                const std::size_t begin = at + name.size() + 2;
                return status->substr(begin, status->find('\n', begin) - begin);
            };
            const std::uint64_t blocked = std::stoull(field("SigBlk"), nullptr, 16);
            if ((blocked & stops) != stops) taking.push_back(task.path().filename().string() + " " + field("Name"));
        }
        return taking;
    }

    // Whether text holds line (a whole log message, anywhere in a line).
    static bool logged(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

    // bridge.json once the program has written it.
    std::optional<bridge::BridgeInfo> wait_bridge_file() {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto info = bridge::read_bridge_file(bridge_file_)) return *info;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                ADD_FAILURE() << "the program ended early: " << output("program.stderr");
                return std::nullopt;
            }
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "no bridge.json";
        return std::nullopt;
    }

    // "stdout" or "stderr" of the program, or "<name>.stdout" of another.
    std::string output(const std::string& stream) const {
        auto text = utils::read_file(root_ / (stream.find('.') == std::string::npos ? "program." + stream : stream));
        return text ? *text : std::string();
    }

    path root_ = path(test_support::temp_dir());
    path runtime_ = root_ / "run";
    path bridge_file_ = runtime_ / "tiloma" / "bridge.json";
    pid_t pid_ = -1;
    std::vector<std::string> extra_environment_;  // set before start
};

// The program with its runtime folder at a short path, where its
// single-instance socket fits (a Unix socket's path has room for 107 bytes
// only).
class ShortRuntimeProgramTest : public ProgramTest {
protected:
    void SetUp() override {
        char short_dir[] = "/tmp/tiloma-run-XXXXXX";
        ASSERT_NE(::mkdtemp(short_dir), nullptr);
        runtime_ = short_dir;
        bridge_file_ = runtime_ / "tiloma" / "bridge.json";
        ProgramTest::SetUp();
    }

    void TearDown() override {
        ProgramTest::TearDown();
        std::error_code ignored;
        std::filesystem::remove_all(runtime_, ignored);
    }
};

// The program with its desktop shell, on the test program's display.
class DesktopProgramFixture : public ShortRuntimeProgramTest {
protected:
    void SetUp() override {
        ShortRuntimeProgramTest::SetUp();
        if (HasFatalFailure()) return;
        const auto& session = shared_display_session();
        ASSERT_TRUE(session.started()) << session.error();
        display_ = session.display();
        extra_environment_ = session.variables();
    }

    // Starts the program serving the bridge and opens the stream of every
    // window's events.
    void start_with_bridge() {
        start({"--bridge-port", "0"});
        const auto info = wait_bridge_file();
        ASSERT_TRUE(info);
        client_.emplace(info->port, info->token);
        stream_.emplace(info->port, client_->headers(), "/events?all=1");
        ASSERT_EQ(stream_->status(), 200);
    }

    std::string display_;  // ":N"
    std::optional<BridgeClient> client_;
    std::optional<EventStreamReader> stream_;
};

}  // namespace test_support
