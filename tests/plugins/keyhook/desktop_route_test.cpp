// The key-hook plugin where the desktop binds the keys (the shortcuts
// portal), where no route exists, and the presses of the trigger commands.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "plugins/keyhook/keyhook.h"
#include "plugins/keyhook/presses.h"
#include "plugins/keyhook/shortcut_keys.h"
#include "support/main_loop_thread.h"
#include "plugin_call.h"
#include "support/recording_sink.h"

namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

// Binds nothing itself: records each bind and answers when the test says.
class FakeDesktop : public platform::DesktopShortcuts {
public:
    void bind(const std::string& owner, std::vector<platform::DesktopShortcut> shortcuts, Owner callbacks,
              OnBound on_bound) override {
        std::lock_guard lock(mutex);
        Texts asked;
        for (const auto& shortcut : shortcuts) asked.push_back(shortcut.id + "=" + shortcut.trigger.value_or("-"));
        binds.push_back(asked);
        this->owner = owner;
        this->callbacks = std::move(callbacks);
        ids.clear();
        for (const auto& shortcut : shortcuts) ids.push_back(shortcut.id);
        if (on_bound) waiting.push_back(std::move(on_bound));
    }
    bool reports_releases() const override { return releases; }

    // Answers every bind so far: success binds all that was asked.
    void answer(std::optional<std::string> refusal = std::nullopt) {
        std::vector<OnBound> answers;
        Texts bound;
        {
            std::lock_guard lock(mutex);
            answers.swap(waiting);
            bound = ids;
        }
        for (auto& on_bound : answers) {
            if (refusal) {
                on_bound(utils::fail(*refusal));
            } else {
                on_bound(bound);
            }
        }
    }
    void activity(const std::string& id, platform::HotKeyState state) { callbacks.on_activity(id, state); }
    void lose(const std::string& reason) { callbacks.on_lost(reason); }
    Texts last_bind() {
        std::lock_guard lock(mutex);
        return binds.empty() ? Texts{"(none)"} : binds.back();
    }

    std::mutex mutex;
    std::vector<Texts> binds;
    std::string owner;
    Owner callbacks;
    Texts ids;
    std::vector<OnBound> waiting;
    bool releases = true;
};

std::string key_json(const char* name, unsigned code, const char* type) {
    return std::string(R"({"keycode":")") + name + R"(","rawCode":)" + std::to_string(code) + R"(,"eventType":")" +
           type + R"("})";
}

class KeyhookRoutes : public ::testing::Test {
protected:
    void TearDown() override {
        keyhook::stop_listen();
        keyhook::use_x11_tap();
    }

    std::string call(std::string_view command, std::string payload = "{}") {
        return test_support::call_plugin(plugin, command, std::move(payload));
    }
    Texts key_events() const {
        Texts out;
        for (const auto& event : sink->named(keyhook::kKeyEvent)) out.push_back(event.payload);
        return out;
    }

    FakeDesktop desktop;
    std::shared_ptr<test_support::RecordingSink> sink = std::make_shared<test_support::RecordingSink>();
    keyhook::Plugin plugin = keyhook::init(app::AppHandle{nullptr, nullptr, nullptr, nullptr, sink});
};

TEST_F(KeyhookRoutes, TheDesktopBindsTheSceneShortcutsAndTheirKeysAreReported) {
    keyhook::use_desktop_shortcuts(desktop);
    ASSERT_EQ(call("set_shortcut_block", R"({"shortcuts":["RightOption","LeftCmd+KeyK","RightOption"]})"), "null");
    EXPECT_TRUE(desktop.binds.empty()) << "nothing is bound before listening";

    ASSERT_EQ(call("start_listen"), "null");
    EXPECT_TRUE(keyhook::is_listening());
    EXPECT_EQ(desktop.last_bind(), (Texts{"keys:RightOption=Alt_R", "keys:LeftCmd+KeyK=LOGO+k"}));
    EXPECT_TRUE(sink->named(keyhook::kListenStarted).empty()) << "started only once the desktop agreed";
    desktop.answer();
    EXPECT_EQ(sink->named(keyhook::kListenStarted).size(), 1u);

    desktop.activity("keys:LeftCmd+KeyK", platform::HotKeyState::pressed);
    desktop.activity("keys:LeftCmd+KeyK", platform::HotKeyState::pressed);  // held: no repeat
    desktop.activity("keys:LeftCmd+KeyK", platform::HotKeyState::released);
    desktop.activity("keys:RightOption", platform::HotKeyState::released);  // never pressed
    EXPECT_EQ(key_events(), (Texts{key_json("LeftCmd", 55, "down"), key_json("Other", 40, "down"), key_json("Other", 40, "up"),
                                   key_json("LeftCmd", 55, "up")}));

    // A changed list is bound anew at once; a pause clears it.
    ASSERT_EQ(call("set_shortcut_block", R"({"shortcuts":["F5"]})"), "null");
    EXPECT_EQ(desktop.last_bind(), Texts{"keys:F5=F5"});
    ASSERT_EQ(call("clear_block_rule"), "null");
    EXPECT_TRUE(desktop.last_bind().empty());
    desktop.answer();
    EXPECT_EQ(sink->named(keyhook::kListenStarted).size(), 1u);
    EXPECT_TRUE(keyhook::is_listening());
}

TEST_F(KeyhookRoutes, WithoutReleaseReportsAPressIsATap) {
    desktop.releases = false;
    keyhook::use_desktop_shortcuts(desktop);
    ASSERT_EQ(call("set_shortcut_block", R"({"shortcuts":["RightOption"]})"), "null");
    ASSERT_EQ(call("start_listen"), "null");
    desktop.answer();
    desktop.activity("keys:RightOption", platform::HotKeyState::pressed);
    EXPECT_EQ(key_events(), (Texts{key_json("RightOption", 61, "down"), key_json("RightOption", 61, "up")}));
}

TEST_F(KeyhookRoutes, ARefusalOrALostSessionIsAListenFailureWithItsReason) {
    keyhook::use_desktop_shortcuts(desktop);
    ASSERT_EQ(call("set_shortcut_block", R"({"shortcuts":["RightOption"]})"), "null");
    ASSERT_EQ(call("start_listen"), "null");
    desktop.answer("the user cancelled the desktop's shortcuts dialog");
    ASSERT_EQ(sink->named(keyhook::kListenFailed).size(), 1u);
    EXPECT_EQ(sink->named(keyhook::kListenFailed)[0].payload,
              R"({"reason":"the desktop's shortcuts portal did not bind the scene shortcuts: the user cancelled )"
              R"(the desktop's shortcuts dialog"})");
    EXPECT_FALSE(keyhook::is_listening());

    // The banner's retry binds again; a session the desktop ends releases
    // the keys it held.
    ASSERT_EQ(call("start_listen"), "null");
    desktop.answer();
    desktop.activity("keys:RightOption", platform::HotKeyState::pressed);
    desktop.lose("the desktop closed the shortcuts session");
    EXPECT_EQ(key_events(), (Texts{key_json("RightOption", 61, "down"), key_json("RightOption", 61, "up")}));
    ASSERT_EQ(sink->named(keyhook::kListenFailed).size(), 2u);
    EXPECT_NE(sink->named(keyhook::kListenFailed)[1].payload.find("the desktop closed the shortcuts session"),
              std::string::npos);
    EXPECT_FALSE(keyhook::is_listening());
}

TEST_F(KeyhookRoutes, WithoutARouteTheFailureNamesWhatIsMissing) {
    keyhook::use_no_tap("a Wayland session on GNOME without the GlobalShortcuts portal");
    const long holders = sink.use_count();
    ASSERT_EQ(call("start_listen"), "null");
    ASSERT_EQ(sink->named(keyhook::kListenFailed).size(), 1u);
    EXPECT_EQ(sink->named(keyhook::kListenFailed)[0].payload,
              R"({"reason":"a Wayland session on GNOME without the GlobalShortcuts portal"})");
    EXPECT_FALSE(keyhook::is_listening());
    // The ended listener lets go of the run's handle when it is stopped.
    ASSERT_EQ(call("stop_listen"), "null");
    EXPECT_EQ(sink.use_count(), holders);
}

TEST(ShortcutKeys, EachShortcutPressesItsKeysInOrderAndReleasesThemBackwards) {
    struct Case {
        const char* shortcut;
        std::string downs;  // "name:code" joined by ","
        std::string error;
    };
    const Case cases[] = {
        {"LeftCmd+LeftShift+KeyK", "LeftCmd:55,LeftShift:56,Other:40", ""},
        {"ctrl+k", "", "the key \"Ctrl\" of ctrl+k never reaches the pages"},
        {"RightOption", "RightOption:61", ""},
        {"RightAlt", "RightOption:61", ""},
        {"leftalt+rightwin+KeyK", "LeftOption:58,RightCmd:54,Other:40", ""},
        {"LeftCmd+LeftCmd", "LeftCmd:55", ""},
        {"F12+Space", "F12:111,Other:49", ""},
        {"Delete", "", "the key \"Delete\" of Delete never reaches the pages"},
        {"", "", "the shortcut names no key"},
    };
    for (const auto& c : cases) {
        auto downs = keyhook::shortcut_key_events(c.shortcut, keyhook::KeyAction::press);
        auto ups = keyhook::shortcut_key_events(c.shortcut, keyhook::KeyAction::release);
        if (!c.error.empty()) {
            ASSERT_FALSE(downs) << c.shortcut;
            EXPECT_EQ(downs.error(), c.error);
            continue;
        }
        ASSERT_TRUE(downs && ups) << c.shortcut;
        std::string seen;
        for (const auto& event : *downs) {
            EXPECT_EQ(event.event_type, "down");
            seen += (seen.empty() ? "" : ",") + event.keycode + ":" + std::to_string(event.raw_code);
        }
        EXPECT_EQ(seen, c.downs) << c.shortcut;
        ASSERT_EQ(ups->size(), downs->size());
        for (std::size_t i = 0; i < ups->size(); ++i) {
            EXPECT_EQ((*ups)[i].raw_code, (*downs)[downs->size() - 1 - i].raw_code);
            EXPECT_EQ((*ups)[i].event_type, "up");
        }
    }
}

// `tiloma --trigger` and `--cancel` as the running instance takes them.
class TriggerPresses : public ::testing::Test {
protected:
    void SetUp() override {
        auto settings = services->settings->lock("config");
        ASSERT_TRUE(settings);
        const auto scene = [](std::string id, std::string shortcut, bool enabled) {
            config::Scene made;
            made.id = std::move(id);
            made.name = made.id;
            made.shortcut = std::move(shortcut);
            made.enabled = enabled;
            return made;
        };
        (*settings)->scenes = {scene("1", "LeftCmd+KeyK", true), scene("off", "F5", false), scene("bare", "", true),
                               scene("generic", "Cmd+KeyK", true)};
    }
    // The events once count have been sent ("name payload").
    Texts wait_events(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (sink->events().size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        Texts out;
        for (const auto& event : sink->events()) out.push_back(event.name + " " + event.payload);
        return out;
    }
    utils::Result<void> take(bridge::Press press) { return keyhook::take_press(target, press); }

    std::shared_ptr<config::AppServices> services = std::make_shared<config::AppServices>();
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
    std::shared_ptr<test_support::RecordingSink> sink = std::make_shared<test_support::RecordingSink>();
    test_support::MainLoopThread main;
    shortcuts::ThreadTapTimer timer;
    keyhook::PressTarget target{app::AppHandle{state, services, nullptr, nullptr, sink}, main.loop(), timer};
};

TEST_F(TriggerPresses, ATriggerPressesAndReleasesTheScenesKeys) {
    ASSERT_TRUE(take({bridge::Press::Kind::trigger, "1"}));
    EXPECT_EQ(wait_events(5), (Texts{"keyhook:key-event " + key_json("LeftCmd", 55, "down"),
                                     "keyhook:key-event " + key_json("Other", 40, "down"),
                                     R"(shortcut-triggered {"sceneId":"1","skipLlm":false})",
                                     "keyhook:key-event " + key_json("Other", 40, "up"),
                                     "keyhook:key-event " + key_json("LeftCmd", 55, "up")}));
}

TEST_F(TriggerPresses, TwoTriggersWhileRecordingAreADoubleTap) {
    **state->is_recording.lock() = true;
    ASSERT_TRUE(take({bridge::Press::Kind::trigger, "1"}));
    ASSERT_TRUE(take({bridge::Press::Kind::trigger, "1"}));
    wait_events(9);
    std::this_thread::sleep_for(400ms);
    const auto triggered = sink->named("shortcut-triggered");
    ASSERT_EQ(triggered.size(), 1u);
    EXPECT_EQ(triggered[0].payload, R"({"sceneId":"1","skipLlm":true})");
    EXPECT_EQ(sink->named(keyhook::kKeyEvent).size(), 8u);
}

TEST_F(TriggerPresses, ACancelIsAnEscapePress) {
    ASSERT_TRUE(take({bridge::Press::Kind::cancel, {}}));
    EXPECT_EQ(wait_events(1), Texts{"esc-cancel-triggered null"});
}

TEST_F(TriggerPresses, ScenesThatCannotBePressedAreRefused) {
    struct Case {
        const char* scene;
        std::string error;
    };
    const Case cases[] = {
        {"nine", "the settings hold no scene \"nine\""},
        {"off", "the scene \"off\" is turned off"},
        {"bare", "the scene \"bare\" has no shortcut"},
        {"generic", "the key \"Cmd\" of Cmd+KeyK never reaches the pages"},
    };
    for (const auto& c : cases) {
        auto taken = take({bridge::Press::Kind::trigger, c.scene});
        ASSERT_FALSE(taken) << c.scene;
        EXPECT_EQ(taken.error(), c.error);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(sink->events().empty());
}

}  // namespace
