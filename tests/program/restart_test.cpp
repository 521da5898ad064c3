// "plugin:process|restart" from the main window's page over the loopback
// bridge: the program ends the orderly way and a new process of the same
// file, with the same options, comes up as the running instance.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "program_fixture.h"
#include "support/loopback_client.h"
#include "utils/file.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The steps shared by the desktop and the headless run.
template <class Base>
class Restarting : public Base {
protected:
    // Settings without a logLevel: the file log is at info.
    void SetUp() override {
        Base::SetUp();
        fs::create_directories(user_data_);
        std::ofstream(user_data_ / "config.json") << R"({"configVersion":3,"scenes":[]})";
    }

    void TearDown() override {
        if (restarted_ > 0) ::kill(restarted_, SIGKILL);
        Base::TearDown();
    }

    // Whether pid is a live (not a zombie) process of the program in this
    // test's home.
    bool ours(pid_t pid) const {
        std::error_code error;
        if (fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", error) != fs::canonical(TILOMA_PROGRAM)) {
            return false;
        }
        auto environment = utils::read_file(fs::path("/proc") / std::to_string(pid) / "environ");
        return environment && environment->find(std::string("HOME=") + (this->root_ / "home").string() + '\0') !=
                                  std::string::npos;
    }

    // The program's process other than the first, once there is one.
    std::optional<pid_t> new_process() const {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator("/proc", error)) {
                const std::string name = entry.path().filename().string();
                if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                const pid_t pid = std::stoi(name);
                if (pid != first_ && ours(pid)) return pid;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    // bridge.json once it holds another token than the first run's.
    std::optional<bridge::BridgeInfo> new_bridge_file(const std::string& old_token) const {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto info = bridge::read_bridge_file(this->bridge_file_); info && info->token != old_token) return *info;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    // Restarts from the main window and checks the new process; it is left
    // running with its bridge in info.
    void restart(bridge::BridgeInfo& info, const std::string& arguments) {
        first_ = this->pid_;
        test_support::BridgeClient panel(info.port, info.token, "float-panel");
        EXPECT_EQ(panel.invoke("plugin:process|restart").body,
                  R"({"error":"Command plugin:process|restart not allowed by ACL"})");
        test_support::BridgeClient main(info.port, info.token);
        const auto answer = main.invoke("plugin:process|restart");
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "null");

        EXPECT_EQ(this->wait_exit(), 0) << this->output("stderr");
        const auto restarted = new_process();
        ASSERT_TRUE(restarted) << this->output("stderr");
        restarted_ = *restarted;
        EXPECT_NE(restarted_, first_);
        const auto command_line = utils::read_file(fs::path("/proc") / std::to_string(restarted_) / "cmdline");
        ASSERT_TRUE(command_line);
        EXPECT_EQ(*command_line, fs::canonical(TILOMA_PROGRAM).string() + '\0' + arguments);

        const auto served = new_bridge_file(info.token);
        ASSERT_TRUE(served) << this->output("stderr");
        info = *served;
        test_support::BridgeClient again(info.port, info.token);
        EXPECT_EQ(again.invoke("get_model_storage_path").status, 200);

        // The first run dropped its models before it ended, and the new
        // process was started after that.
        const auto log = utils::read_file(user_data_ / "logs/tiloma.log");
        ASSERT_TRUE(log);
        const auto released = log->find("[Restart] ModelManager 已清理");
        const auto started = log->find("[Restart] started again as process " + std::to_string(restarted_));
        EXPECT_NE(released, std::string::npos) << *log;
        EXPECT_NE(started, std::string::npos) << *log;
        EXPECT_LT(released, started);
    }

    // Ends the new process with SIGTERM: it removes bridge.json and goes.
    void stop_restarted() {
        ASSERT_EQ(::kill(restarted_, SIGTERM), 0);
        bool gone = false;
        for (int i = 0; i < 3000 && !gone; ++i) {
            gone = !ours(restarted_);
            if (!gone) std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(gone);
        if (gone) restarted_ = -1;
        EXPECT_FALSE(fs::exists(this->bridge_file_));
    }

    const fs::path user_data_ = this->root_ / "home/.config/tiloma/User Data";
    pid_t first_ = -1;
    pid_t restarted_ = -1;  // not this test's child: it outlives its parent
};

using DesktopRestartTest = Restarting<test_support::DesktopProgramFixture>;
using HeadlessRestartTest = Restarting<test_support::ProgramTest>;

TEST_F(DesktopRestartTest, TheNewProcessIsTheRunningInstance) {
    start_with_bridge();
    if (HasFatalFailure()) return;
    auto info = *bridge::read_bridge_file(bridge_file_);
    stream_.reset();
    client_.reset();
    restart(info, std::string("--bridge-port") + '\0' + "0" + '\0');
    if (HasFatalFailure()) return;

    // It holds the single-instance lock: it did not hand its start over to
    // the ending run, and a later start goes to it.
    const int lock = ::open((runtime_ / "tiloma/instance.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    EXPECT_NE(::flock(lock, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(lock);
    test_support::BridgeClient client(info.port, info.token);
    test_support::EventStreamReader stream(info.port, client.headers());
    ASSERT_EQ(stream.status(), 200);
    pid_t later = spawn({"tiloma://after-restart"}, "later");
    EXPECT_EQ(wait_exit(later, 60s), 0) << output("later.stderr");
    std::optional<test_support::StreamEvent> event;
    do {
        event = stream.next(30s);
    } while (event && event->name != "deep-link://new-url");
    ASSERT_TRUE(event) << output("stderr");
    EXPECT_EQ(event->data, R"(["tiloma://after-restart"])");

    stop_restarted();
}

TEST_F(HeadlessRestartTest, TheNewProcessServesTheBridge) {
    start({"--headless", "--bridge-port", "0"});
    auto info = wait_bridge_file();
    ASSERT_TRUE(info);
    restart(*info, std::string("--headless") + '\0' + "--bridge-port" + '\0' + "0" + '\0');
    if (HasFatalFailure()) return;
    stop_restarted();
}

}  // namespace
