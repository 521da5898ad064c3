#include "plugins/keyhook/keyhook.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugins/keyhook/block_rule.h"
#include "process/runner.h"
#include "support/display_session.h"
#include "plugin_call.h"
#include "support/recording_sink.h"
#include "support/scoped_env.h"
#include "support/spdlog_capture.h"
#include "x_keys.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// The count once two readings 10 ms apart agree (an ended tap thread may
// still be leaving).
std::size_t settled_thread_count() {
    std::size_t count = thread_count();
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(10ms);
        const std::size_t again = thread_count();
        if (again == count) break;
        count = again;
    }
    return count;
}

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class KeyhookPlugin : public ::testing::Test {
protected:
    void TearDown() override {
        keyhook::stop_listen();
        EXPECT_TRUE(eventually([] { return !keyhook::is_listening(); }));
    }

    // Calls a command of the plugin; the answer as compact JSON or
    // "error: <text>".
    std::string call(std::string_view command, std::string payload = "{}") {
        return test_support::call_plugin(plugin, command, std::move(payload));
    }

    std::vector<std::string> key_events() const {
        std::vector<std::string> out;
        for (const auto& event : sink->named(keyhook::kKeyEvent)) out.push_back(event.payload);
        return out;
    }

    std::shared_ptr<test_support::RecordingSink> sink = std::make_shared<test_support::RecordingSink>();
    keyhook::Plugin plugin = keyhook::init(app::AppHandle{nullptr, nullptr, nullptr, nullptr, sink});
};

TEST_F(KeyhookPlugin, CommandsAnswerAtOnce) {
    EXPECT_EQ(plugin.name, "keyhook");
    EXPECT_EQ(call("is_listening"), "false");
    EXPECT_EQ(call("stop_listen"), "null");
    EXPECT_EQ(call("set_shortcut_block", R"({"shortcuts":["Ctrl+Shift+K"]})"), "null");
    EXPECT_EQ(keyhook::shortcut_block_rule(), (keyhook::ShortcutBlockRule{{"KeyK", {"Ctrl", "Shift"}}}));
    EXPECT_EQ(call("clear_block_rule"), "null");
    EXPECT_TRUE(keyhook::shortcut_block_rule().empty());
    EXPECT_EQ(call("no_such"), "(not a command)");
}

TEST_F(KeyhookPlugin, BadShortcutListsChangeNothing) {
    keyhook::set_shortcut_block({"F5"});
    struct Case {
        std::string payload;
        std::string answer;
    };
    const Case cases[] = {
        {"{}", "error: invalid args `shortcuts` for command `set_shortcut_block`: command set_shortcut_block missing "
               "required key shortcuts"},
        {R"({"shortcuts":"F5"})", "error: invalid args `shortcuts` for command `set_shortcut_block`: invalid type: "
                                  "string \"F5\", expected a sequence"},
        {R"({"shortcuts":["F5",3]})", "error: invalid args `shortcuts` for command `set_shortcut_block`: invalid "
                                      "type: integer `3`, expected a string"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call("set_shortcut_block", c.payload), c.answer) << c.payload;
        EXPECT_EQ(keyhook::shortcut_block_rule(), (keyhook::ShortcutBlockRule{{"F5", {}}})) << c.payload;
    }
}

TEST_F(KeyhookPlugin, NoDisplayFailsOnceAndClearsTheFlag) {
    test_support::ScopedEnv no_display("DISPLAY", nullptr);
    test_support::ScopedEnv no_wayland_x("WAYLAND_DISPLAY", "wayland-0");
    test_support::CapturedLogger log("keyhook::x11");
    EXPECT_EQ(call("start_listen"), "null");
    ASSERT_TRUE(eventually([] { return !keyhook::is_listening(); }));
    EXPECT_EQ(sink->named(keyhook::kListenFailed).size(), 1u);
    EXPECT_EQ(sink->named(keyhook::kListenFailed).front().payload, "null");
    EXPECT_TRUE(sink->named(keyhook::kListenStarted).empty());
    EXPECT_TRUE(log.has(spdlog::level::err, "Failed to create the keyboard event tap (no X display can be opened); retrying"));
    EXPECT_TRUE(log.has(spdlog::level::err, "Failed to create the keyboard event tap: no X display can be opened"));
}

TEST_F(KeyhookPlugin, FailedEmitsAreLogged) {
    sink->fail_every_emit();
    test_support::CapturedLogger log("keyhook");
    const app::AppHandle handle{nullptr, nullptr, nullptr, nullptr, sink};
    keyhook::emit_key_event(handle, {"F1", 122, "down"});
    keyhook::emit_listen_state(handle, false);
    keyhook::emit_listen_state(app::AppHandle{}, true);
    EXPECT_TRUE(log.has(spdlog::level::err, "Failed to emit key event: sink refused the event"));
    EXPECT_TRUE(log.has(spdlog::level::err, "Failed to emit keyhook:listen-failed: sink refused the event"));
    EXPECT_TRUE(log.has(spdlog::level::err, "Failed to emit keyhook:listen-started: no event sink"));
    ASSERT_EQ(sink->events().size(), 2u);
    EXPECT_EQ(sink->events()[0].payload, R"({"keycode":"F1","rawCode":122,"eventType":"down"})");
    EXPECT_EQ(sink->events()[0].window, "");
}

// Under a display of the test's own, keys typed with XTest.
class KeyhookOnX : public KeyhookPlugin {
protected:
    void SetUp() override {
        const auto& session = test_support::shared_display_session();
        if (!session.started()) GTEST_SKIP() << "no test display: " << session.error();
        session.enter();
    }

    static void type(const std::vector<std::string>& arguments) {
        auto ran = process::run_and_wait("xdotool", arguments);
        ASSERT_TRUE(ran && *ran == 0) << "xdotool " << arguments.front() << " failed";
    }

    // Starts and waits for the listener to record.
    void listen() {
        ASSERT_EQ(call("start_listen"), "null");
        ASSERT_TRUE(sink->wait_for(keyhook::kListenStarted, 10s));
        EXPECT_TRUE(sink->named(keyhook::kListenFailed).empty());
    }

    bool wait_for_key_events(std::size_t count) {
        return eventually([&] { return key_events().size() >= count; });
    }
};

TEST_F(KeyhookOnX, TypedKeysArriveWithTheirCodes) {
    listen();
    // Right Alt by its keycode: for the key name Alt_R, xdotool presses
    // the left Alt too.
    const std::string right_alt = test_support::keycode_named("RALT");
    ASSERT_FALSE(right_alt.empty());
    for (const std::string key : {"shift", right_alt.c_str(), "F1", "a", "Caps_Lock", "Caps_Lock"}) type({"key", key});
    ASSERT_TRUE(wait_for_key_events(10)) << key_events().size();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(key_events(), (std::vector<std::string>{
                                R"({"keycode":"LeftShift","rawCode":56,"eventType":"down"})",
                                R"({"keycode":"LeftShift","rawCode":56,"eventType":"up"})",
                                R"({"keycode":"RightOption","rawCode":61,"eventType":"down"})",
                                R"({"keycode":"RightOption","rawCode":61,"eventType":"up"})",
                                R"({"keycode":"F1","rawCode":122,"eventType":"down"})",
                                R"({"keycode":"F1","rawCode":122,"eventType":"up"})",
                                R"({"keycode":"Other","rawCode":0,"eventType":"down"})",
                                R"({"keycode":"Other","rawCode":0,"eventType":"up"})",
                                R"({"keycode":"Other","rawCode":57,"eventType":"flags_changed"})",
                                R"({"keycode":"Other","rawCode":57,"eventType":"flags_changed"})",
                            }));
}

TEST_F(KeyhookOnX, StartTwiceLeavesOneThread) {
    const std::size_t before = settled_thread_count();
    listen();
    test_support::CapturedLogger log("keyhook");
    EXPECT_EQ(call("start_listen"), "null");
    EXPECT_TRUE(log.has(spdlog::level::info, "[Keyhook] Already listening, skipping"));
    EXPECT_EQ(call("is_listening"), "true");
    EXPECT_EQ(settled_thread_count(), before + 1);
    EXPECT_EQ(sink->named(keyhook::kListenStarted).size(), 1u);
}

TEST_F(KeyhookOnX, StopSilencesAndANewStartListens) {
    listen();
    EXPECT_EQ(call("stop_listen"), "null");
    type({"key", "b"});
    ASSERT_TRUE(eventually([] { return !keyhook::is_listening(); }));
    type({"key", "b"});
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(key_events().empty());
    EXPECT_EQ(call("is_listening"), "false");

    sink->clear();
    listen();
    type({"key", "F12"});
    ASSERT_TRUE(wait_for_key_events(2));
    EXPECT_EQ(key_events().front(), R"({"keycode":"F12","rawCode":111,"eventType":"down"})");
}

// The program's plugin table goes at the end of its run: the tap must not
// go on past it holding the run's handle (and through it the loaded
// models, freed then after the loggers at the process's exit).
TEST_F(KeyhookOnX, DroppingThePluginEndsTheTapAndReleasesItsHandle) {
    auto own_sink = std::make_shared<test_support::RecordingSink>();
    const std::weak_ptr<test_support::RecordingSink> watched = own_sink;
    auto own = std::make_optional(keyhook::init(app::AppHandle{nullptr, nullptr, nullptr, nullptr, own_sink}));
    dispatcher::CommandCall request{"plugin:keyhook|start_listen", "{}", nullptr, [](dispatcher::Answer) {}};
    ASSERT_TRUE(own->handler("start_listen", request));
    ASSERT_TRUE(own_sink->wait_for(keyhook::kListenStarted, 10s));
    own_sink.reset();
    auto copy = own->handler;
    own.reset();
    EXPECT_TRUE(keyhook::is_listening()) << "a copy of the handler is left";
    copy = nullptr;
    EXPECT_FALSE(keyhook::is_listening()) << "the tap thread was waited for";
    EXPECT_TRUE(watched.expired());
}

TEST_F(KeyhookOnX, AStopBeforeTheLoopEndsTheThreadAllTheSame) {
    EXPECT_EQ(call("start_listen"), "null");
    EXPECT_EQ(call("stop_listen"), "null");
    EXPECT_TRUE(eventually([] { return !keyhook::is_listening(); }));
}

// Held past the server's auto-repeat delay (660 ms by default).
TEST_F(KeyhookOnX, AHeldKeyRepeatsItsDownsAndIsReleasedOnce) {
    listen();
    type({"keydown", "k"});
    std::this_thread::sleep_for(1500ms);
    type({"keyup", "k"});
    const std::string down = R"({"keycode":"Other","rawCode":40,"eventType":"down"})";
    const std::string up = R"({"keycode":"Other","rawCode":40,"eventType":"up"})";
    ASSERT_TRUE(eventually([&] { return !key_events().empty() && key_events().back() == up; }));
    const auto events = key_events();
    EXPECT_GE(events.size(), 3u);
    for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i], down) << i;
}

// An X server of this test alone, killed while the tap listens.
TEST_F(KeyhookPlugin, ALostServerEndsTheTapButNotTheProgram) {
    int display_pipe[2];
    ASSERT_EQ(::pipe(display_pipe), 0);
    const std::string fd = std::to_string(display_pipe[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", nullptr};
    pid_t xvfb = -1;
    const int spawned = posix_spawnp(&xvfb, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ);
    ::close(display_pipe[1]);
    if (spawned != 0) GTEST_SKIP() << "Xvfb cannot be started";
    std::string number;
    for (char c = 0; ::read(display_pipe[0], &c, 1) == 1 && c != '\n';) number += c;
    ::close(display_pipe[0]);
    ASSERT_FALSE(number.empty());
    test_support::ScopedEnv display("DISPLAY", (":" + number).c_str());

    ASSERT_EQ(call("start_listen"), "null");
    ASSERT_TRUE(sink->wait_for(keyhook::kListenStarted, 10s));
    ::kill(xvfb, SIGKILL);
    ::waitpid(xvfb, nullptr, 0);
    EXPECT_TRUE(eventually([] { return !keyhook::is_listening(); }));
}

}  // namespace
