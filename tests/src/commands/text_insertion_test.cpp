// The text insertion and permission rows through the dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "app/app_state.h"
#include "src/dispatcher/harness.h"
#include "support/fake_desktop_input.h"
#include "support/gguf_writer.h"
#include "support/poison.h"
#include "support/scoped_env.h"

namespace {

using namespace std::chrono_literals;

class TextInsertionCommandTest : public ::testing::Test {
protected:
    TextInsertionCommandTest() {
        desktop_.main_thread = std::this_thread::get_id();
        app_.context.state = state_;
        app_.context.desktop_input = &desktop_;
    }

    // Runs the test thread's main loop until the answer comes.
    std::string call(const std::string& name, const std::string& payload = "{}") {
        auto answer = app_.start(name, payload);
        const auto deadline = std::chrono::steady_clock::now() + 1min;
        while (answer.wait_for(5ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
            app_.main_loop.run_pending();
        }
        if (answer.wait_for(0s) != std::future_status::ready) return "no answer";
        return test_support::DispatchHarness::text_of(answer.get());
    }

    std::filesystem::path root_ = test_support::temp_dir();
    test_support::ScopedEnv config_{"XDG_CONFIG_HOME", (root_ / "config").c_str()};
    test_support::DispatchHarness app_;
    std::shared_ptr<app::AppState> state_ = std::make_shared<app::AppState>();
    test_support::FakeDesktopInput desktop_;
};

TEST_F(TextInsertionCommandTest, SimulateInputPastesOnTheMainThread) {
    EXPECT_EQ(call("simulate_input", R"({"text":"Hello"})"), "null");
    const std::vector<std::string> expected = {"open", "save", "set Hello", "keyboard", "press control", "click v",
                                               "release control", "drop keyboard"};
    EXPECT_EQ(desktop_.steps(), expected);
}

TEST_F(TextInsertionCommandTest, SimulateInputFailures) {
    test_support::FakeDesktopInput untrusted;
    untrusted.trusted = false;
    app_.context.desktop_input = &untrusted;
    EXPECT_EQ(call("simulate_input", R"({"text":"Hello"})"), "error: ACCESSIBILITY_DENIED");
    app_.context.desktop_input = nullptr;
    EXPECT_EQ(call("simulate_input", R"({"text":"Hello"})"), "error: ACCESSIBILITY_DENIED");
    EXPECT_TRUE(state_->clipboard_lock.lock().ok());

    test_support::poison(state_->clipboard_lock);
    app_.context.desktop_input = &desktop_;
    EXPECT_EQ(call("simulate_input", R"({"text":"Hello"})"),
              "error: Failed to acquire clipboard lock: poisoned lock: another task failed inside");
    app_.context.state = nullptr;
    EXPECT_EQ(call("simulate_input", R"({"text":"Hello"})"),
              "error: Failed to acquire clipboard lock: the application state is not registered");
    EXPECT_TRUE(desktop_.steps().empty());
}

TEST_F(TextInsertionCommandTest, PermissionRows) {
    EXPECT_EQ(call("check_accessibility_permission"), "true");
    EXPECT_EQ(call("request_accessibility_permission"), "true");
    EXPECT_EQ(call("reset_input_monitoring_permission"), "null");
    EXPECT_EQ(call("check_signature_changed"), "true");  // the first run
    EXPECT_TRUE(std::filesystem::exists(root_ / "config" / "tiloma" / "app_signature.txt"));
    desktop_.trusted = false;
    EXPECT_EQ(call("check_accessibility_permission"), "false");
    EXPECT_EQ(call("request_accessibility_permission"), "false");
}

}  // namespace
