// The tiloma program run as a child process in a temporary home: the
// loopback bridge it opens, and how it ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_file.h"
#include "support/gguf_writer.h"
#include "support/loopback_client.h"
#include "utils/file.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using std::filesystem::path;

class HeadlessProgramTest : public ::testing::Test {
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

    // Starts the program with the arguments in the temporary home.
    void start(const std::vector<std::string>& arguments) {
        std::vector<std::string> environment = {"HOME=" + (root_ / "home").string(),
                                                "XDG_RUNTIME_DIR=" + runtime_.string(), "TILOMA_LOG=warn"};
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view variable = *entry;
            if (!variable.starts_with("HOME=") && !variable.starts_with("XDG_") && !variable.starts_with("TILOMA_LOG=")) {
                environment.emplace_back(variable);
            }
        }
        std::vector<char*> argv{const_cast<char*>(TILOMA_PROGRAM)};
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (root_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (root_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addchdir_np(&actions, root_.c_str());
        ASSERT_EQ(posix_spawn(&pid_, TILOMA_PROGRAM, &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }

    // The exit status, once the program has ended (none: still running
    // after the timeout, or ended by a signal).
    std::optional<int> wait_exit(std::chrono::seconds timeout = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                if (WIFEXITED(status)) return WEXITSTATUS(status);
                return std::nullopt;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    // bridge.json once the program has written it.
    std::optional<bridge::BridgeInfo> wait_bridge_file() {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto info = bridge::read_bridge_file(bridge_file_)) return *info;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                ADD_FAILURE() << "the program ended early: " << output("stderr");
                return std::nullopt;
            }
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "no bridge.json";
        return std::nullopt;
    }

    std::string output(const char* stream) const {
        auto text = utils::read_file(root_ / stream);
        return text ? *text : std::string();
    }

    path root_ = path(test_support::temp_dir());
    path runtime_ = root_ / "run";
    path bridge_file_ = runtime_ / "tiloma" / "bridge.json";
    pid_t pid_ = -1;
};

// A port nobody listens on now.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST_F(HeadlessProgramTest, ServesTheBridgeUntilAStopSignal) {
    struct Case {
        int signal;
        bool fixed_port;
    };
    const Case cases[] = {{SIGTERM, false}, {SIGINT, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal == SIGINT ? "SIGINT" : "SIGTERM");
        const int wanted = c.fixed_port ? free_port() : 0;
        start({"--bridge-port", std::to_string(wanted)});
        auto info = wait_bridge_file();
        ASSERT_TRUE(info);
        if (c.fixed_port) {
            EXPECT_EQ(info->port, wanted);
        }
        EXPECT_EQ(info->token.size(), 64u);
        EXPECT_EQ(std::filesystem::status(bridge_file_).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

        // A sync command answered from the main loop, with the temporary home.
        test_support::BridgeClient client(info->port, info->token);
        auto storage = client.invoke("get_model_storage_path");
        EXPECT_EQ(storage.status, 200);
        EXPECT_EQ(storage.body, "\"" + (root_ / "home/.config/tiloma/User Data/models").string() + "\"");
        EXPECT_EQ(client.invoke("get_model_storage_path", "{").status, 400);

        // The program's events go out on the bridge's streams.
        test_support::EventStreamReader stream(info->port, client.headers());
        ASSERT_EQ(stream.status(), 200);
        EXPECT_EQ(client.emit("app-ready", "{}").status, 200);
        EXPECT_EQ(stream.next(), (test_support::StreamEvent{"app-ready", "null"}));

        auto page = test_support::LoopbackConnection(info->port).request("GET", "/ui/index.html");
        EXPECT_EQ(page.status, 200);
        EXPECT_NE(page.body.find("not built"), std::string::npos);

        ASSERT_EQ(::kill(pid_, c.signal), 0);
        EXPECT_EQ(wait_exit(), 0) << output("stderr");
        EXPECT_FALSE(std::filesystem::exists(bridge_file_));
        EXPECT_TRUE(stream.wait_ended());
        const std::string page_address = "http://127.0.0.1:" + std::to_string(info->port) +
                                         "/ui/index.html?window=main#token=" + info->token;
        EXPECT_NE(output("stdout").find(page_address), std::string::npos) << output("stdout");
    }
}

TEST_F(HeadlessProgramTest, RefusesBadArguments) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bridge-port"}, {"--bridge-port", "x"}, {"--bridge-port", "70000"}, {"--bridge-port=-1"}, {"--frobnicate"},
    };
    for (const auto& arguments : cases) {
        start(arguments);
        EXPECT_EQ(wait_exit(), 2) << arguments.back();
        EXPECT_NE(output("stderr").find("usage: tiloma"), std::string::npos) << output("stderr");
        EXPECT_FALSE(std::filesystem::exists(bridge_file_));
    }
}

TEST_F(HeadlessProgramTest, APortInUseEndsItWithAnError) {
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);

    start({"--bridge-port=" + std::to_string(port)});
    EXPECT_EQ(wait_exit(), 1);
    EXPECT_NE(output("stderr").find("Failed to bind 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << output("stderr");
    EXPECT_FALSE(std::filesystem::exists(bridge_file_));
    ::close(taken);
}

}  // namespace
