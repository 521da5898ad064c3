// `tiloma --trigger SCENE_ID` and `tiloma --cancel` against a running
// headless program, through its single-instance socket.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "program_fixture.h"
#include "support/fake_portal.h"
#include "support/loopback_client.h"

namespace {

using namespace std::chrono_literals;

class TriggerProgramTest : public test_support::ShortRuntimeProgramTest {
protected:
    void SetUp() override {
        ShortRuntimeProgramTest::SetUp();
        if (HasFatalFailure()) return;
        const auto user_data = root_ / "home/.config/tiloma/User Data";
        std::filesystem::create_directories(user_data);
        std::ofstream(user_data / "config.json")
            << R"({"configVersion":3,"scenes":[)"
            << R"({"id":"1","name":"Dictate","shortcut":"RightOption","enabled":true},)"
            << R"({"id":"2","name":"Off","shortcut":"F5","enabled":false}]})";
    }
    // Runs the program once with the arguments; its exit status (-1 when
    // it did not end).
    int press(const std::vector<std::string>& arguments) {
        pid_t pid = spawn(arguments, "press");
        return wait_exit(pid, 30s).value_or(-1);
    }

    // The next event of one of the names.
    std::string next_of(test_support::EventStreamReader& stream, const std::vector<std::string>& names) {
        for (;;) {
            auto event = stream.next(10s);
            if (!event) return "(none)";
            for (const auto& name : names) {
                if (event->name == name) return event->name + " " + event->data;
            }
        }
    }
};

const std::vector<std::string> kPressEvents = {"keyhook:key-event", "shortcut-triggered", "esc-cancel-triggered"};

TEST_F(TriggerProgramTest, PressesReachTheRunningInstanceAndAnswerWhenNoneRuns) {
    EXPECT_EQ(press({"--trigger", "1"}), 1);
    EXPECT_NE(output("press.stderr").find("Tiloma is not running"), std::string::npos) << output("press.stderr");

    start({"--headless", "--bridge-port", "0"});
    const auto info = wait_bridge_file();
    ASSERT_TRUE(info);
    test_support::EventStreamReader stream(info->port, test_support::BridgeClient(info->port, info->token).headers(),
                                           "/events?all=1");
    ASSERT_EQ(stream.status(), 200);

    // Press, speak, press again: the same events as two presses of the keys.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(press({"--trigger", "1"}), 0) << output("press.stderr");
        EXPECT_EQ(next_of(stream, kPressEvents),
                  R"(keyhook:key-event {"keycode":"RightOption","rawCode":61,"eventType":"down"})");
        EXPECT_EQ(next_of(stream, kPressEvents), R"(shortcut-triggered {"sceneId":"1","skipLlm":false})");
        EXPECT_EQ(next_of(stream, kPressEvents),
                  R"(keyhook:key-event {"keycode":"RightOption","rawCode":61,"eventType":"up"})");
    }
    ASSERT_EQ(press({"--cancel"}), 0) << output("press.stderr");
    EXPECT_EQ(next_of(stream, kPressEvents), "esc-cancel-triggered null");

    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string error;
    };
    const Case refused[] = {
        {{"--trigger", "9"}, 1, "tiloma: the settings hold no scene \"9\"\n"},
        {{"--trigger", "2"}, 1, "tiloma: the scene \"2\" is turned off\n"},
        {{"--trigger"}, 2, "tiloma: --trigger needs a scene id\n"},
        {{"--trigger", "1", "--headless"}, 2, "tiloma: --trigger takes no other argument\n"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(press(c.arguments), c.status) << c.arguments.size();
        EXPECT_TRUE(output("press.stderr").starts_with(c.error)) << output("press.stderr");
    }
    // The run goes on: a later press still works.
    ASSERT_EQ(press({"--cancel"}), 0);
    EXPECT_EQ(next_of(stream, kPressEvents), "esc-cancel-triggered null");
}

TEST_F(TriggerProgramTest, AnotherUsersInstanceFolderIsRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to make another user's folder";
    std::filesystem::create_directories(runtime_ / "tiloma");
    std::filesystem::permissions(runtime_ / "tiloma", std::filesystem::perms::owner_all);
    ASSERT_EQ(::chown((runtime_ / "tiloma").c_str(), 65534, 65534), 0);
    EXPECT_EQ(press({"--cancel"}), 1);
    EXPECT_NE(output("press.stderr").find("belongs to another user"), std::string::npos) << output("press.stderr");
}

// The program on a Wayland session whose desktop offers the shortcuts
// portal: the scene shortcuts the page registers are bound there, and a
// press in another application reaches the pages as the scene's keys.
TEST_F(TriggerProgramTest, OnAWaylandSessionThePortalCarriesTheSceneKeysAndEscape) {
    test_support::FakePortal fake;
    ASSERT_TRUE(fake.ready());
    extra_environment_ = {"WAYLAND_DISPLAY=wayland-tiloma-test", "XDG_CURRENT_DESKTOP=KDE",
                          "DBUS_SESSION_BUS_ADDRESS=" + fake.address()};
    start({"--headless", "--bridge-port", "0"});
    const auto info = wait_bridge_file();
    ASSERT_TRUE(info);
    test_support::BridgeClient client(info->port, info->token);
    test_support::EventStreamReader stream(info->port, client.headers(), "/events?all=1");
    ASSERT_EQ(stream.status(), 200);
    const std::vector<std::string> names = {"keyhook:key-event", "keyhook:listen-started", "keyhook:listen-failed",
                                            "esc-cancel-triggered"};

    // What the main page does at load: its shortcuts, then the listener.
    ASSERT_EQ(client.invoke("plugin:keyhook|set_shortcut_block", R"({"shortcuts":["RightOption"]})").status, 200);
    ASSERT_EQ(client.invoke("plugin:keyhook|start_listen").status, 200);
    EXPECT_EQ(next_of(stream, names), "keyhook:listen-started null");
    EXPECT_EQ(fake.bound(), "([('keys:RightOption', 'Alt_R')],)\n");

    ASSERT_TRUE(fake.press("keys:RightOption", true));
    EXPECT_EQ(next_of(stream, names), R"(keyhook:key-event {"keycode":"RightOption","rawCode":61,"eventType":"down"})");
    ASSERT_TRUE(fake.press("keys:RightOption", false));
    EXPECT_EQ(next_of(stream, names), R"(keyhook:key-event {"keycode":"RightOption","rawCode":61,"eventType":"up"})");

    // A dictation runs: Escape is bound beside the scene's key, and cancels.
    ASSERT_EQ(client.invoke("register_esc_cancel").status, 200);
    EXPECT_EQ(fake.bound(), "([('hotkey:Escape', 'Escape'), ('keys:RightOption', 'Alt_R')],)\n");
    ASSERT_TRUE(fake.press("hotkey:Escape", true));
    EXPECT_EQ(next_of(stream, names), "esc-cancel-triggered null");
    ASSERT_EQ(client.invoke("unregister_esc_cancel").status, 200);
    EXPECT_EQ(fake.bound(), "([('keys:RightOption', 'Alt_R')],)\n");

    // The desktop ends the session: the listener says so, with the reason.
    fake.close_sessions();
    const std::string failed = next_of(stream, names);
    EXPECT_TRUE(failed.starts_with("keyhook:listen-failed {\"reason\":\"the desktop closed the shortcuts session"))
        << failed;
}

}  // namespace
