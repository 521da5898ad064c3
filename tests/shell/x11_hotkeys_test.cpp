// The X11 hot keys on a display of the test's own, pressed with xdotool.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "commands/shortcuts.h"
#include "platform/main_thread.h"
#include "shell/x11_hotkeys.h"
#include "support/display_session.h"
#include "support/recording_sink.h"
#include "support/scoped_env.h"

#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using platform::HotKeyState;
using States = std::vector<HotKeyState>;

class X11HotKeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto& session = test_support::shared_display_session();
        if (!session.started()) GTEST_SKIP() << "no test display: " << session.error();
        display_ = session.display();
        auto opened = shell::X11HotKeys::open(main_loop_, display_);
        ASSERT_TRUE(opened.ok()) << opened.error();
        hotkeys_ = std::move(*opened);
    }

    // xdotool on the test display; true when it ran.
    bool xdotool(const std::string& arguments) {
        return std::system(("DISPLAY=" + display_ + " xdotool " + arguments).c_str()) == 0;
    }

    // Runs the main loop's tasks until done() holds or 10 s pass, then a
    // little longer so that a report too many would show.
    template <class Done>
    void pump_until(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            main_loop_.run_pending();
            std::this_thread::sleep_for(5ms);
        }
        for (int i = 0; i < 40; ++i) {
            main_loop_.run_pending();
            std::this_thread::sleep_for(5ms);
        }
    }

    platform::Shortcut parsed(const char* text) { return *platform::parse_shortcut(text); }

    // Presses a combination of its own after the keys and waits for it:
    // reports come in order, so whatever the keys gave has come by then.
    void press_then_settle(const std::string& keys) {
        int settled = 0;
        ASSERT_TRUE(hotkeys_->register_hotkey(parsed("ctrl+shift+F11"), [&](HotKeyState s) {
            settled += s == HotKeyState::released;
        }).ok());
        ASSERT_TRUE(xdotool(keys + " key ctrl+shift+F11"));
        pump_until([&] { return settled == 1; });
        ASSERT_EQ(settled, 1);
        ASSERT_TRUE(hotkeys_->unregister_hotkey(parsed("ctrl+shift+F11")).ok());
    }

    platform::PlainMainLoop main_loop_;  // this thread is the main thread
    std::string display_;
    std::unique_ptr<shell::X11HotKeys> hotkeys_;
};

TEST_F(X11HotKeysTest, PressAndReleaseReportOncePerTap) {
    States states;
    ASSERT_TRUE(hotkeys_->register_hotkey(parsed("ctrl+shift+a"), [&](HotKeyState s) { states.push_back(s); }).ok());
    ASSERT_TRUE(xdotool("key ctrl+shift+a"));
    pump_until([&] { return states.size() >= 2; });
    EXPECT_EQ(states, (States{HotKeyState::pressed, HotKeyState::released}));

    // Taps in quick succession (the same server time) are each a tap.
    states.clear();
    ASSERT_TRUE(xdotool("key --delay 0 ctrl+shift+a ctrl+shift+a ctrl+shift+a"));
    pump_until([&] { return states.size() >= 6; });
    EXPECT_EQ(states, (States{HotKeyState::pressed, HotKeyState::released, HotKeyState::pressed,
                              HotKeyState::released, HotKeyState::pressed, HotKeyState::released}));

    // Held past the auto-repeat delay: still one press.
    states.clear();
    ASSERT_TRUE(xdotool("keydown ctrl+shift+a sleep 1.2 keyup ctrl+shift+a"));
    pump_until([&] { return states.size() >= 2; });
    EXPECT_EQ(states, (States{HotKeyState::pressed, HotKeyState::released}));

    // A lit NumLock or CapsLock does not hide it.
    states.clear();
    ASSERT_TRUE(xdotool("key Num_Lock key Caps_Lock key ctrl+shift+a key Caps_Lock key Num_Lock"));
    pump_until([&] { return states.size() >= 2; });
    EXPECT_EQ(states, (States{HotKeyState::pressed, HotKeyState::released}));

    // Other keys and other modifiers are not reported; released, it is gone.
    states.clear();
    press_then_settle("key ctrl+a key shift+a");
    ASSERT_TRUE(hotkeys_->unregister_hotkey(parsed("Shift+Control+KeyA")).ok());
    press_then_settle("key ctrl+shift+a");
    EXPECT_TRUE(states.empty());
    EXPECT_TRUE(hotkeys_->unregister_hotkey(parsed("ctrl+shift+a")).ok());  // no longer held: fine
}

TEST_F(X11HotKeysTest, KeysAreFoundByPositionOnAnyLayout) {
    // On a German layout the key at the Y position of an English one types z.
    ASSERT_EQ(std::system(("setxkbmap -display " + display_ + " de").c_str()), 0);
    States states;
    ASSERT_TRUE(hotkeys_->register_hotkey(parsed("alt+KeyY"), [&](HotKeyState s) { states.push_back(s); }).ok());
    ASSERT_TRUE(xdotool("key alt+z"));
    pump_until([&] { return states.size() >= 2; });
    EXPECT_EQ(states, (States{HotKeyState::pressed, HotKeyState::released}));
    ASSERT_EQ(std::system(("setxkbmap -display " + display_ + " us").c_str()), 0);
}

TEST_F(X11HotKeysTest, CombinationHeldElsewhereIsRefused) {
    Display* other = XOpenDisplay(display_.c_str());
    ASSERT_NE(other, nullptr);
    XGrabKey(other, XKeysymToKeycode(other, XStringToKeysym("b")), ControlMask | Mod1Mask, DefaultRootWindow(other),
             False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    const auto refused = hotkeys_->register_hotkey(parsed("ctrl+alt+b"), [](HotKeyState) {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "control+alt+KeyB is already taken by another program");
    EXPECT_EQ(hotkeys_->register_hotkey(parsed("ctrl+alt+b"), [](HotKeyState) {}).error(), refused.error());

    XCloseDisplay(other);
    EXPECT_TRUE(hotkeys_->register_hotkey(parsed("ctrl+alt+b"), [](HotKeyState) {}).ok());
    EXPECT_EQ(hotkeys_->register_hotkey(parsed("ctrl+alt+b"), [](HotKeyState) {}).error(),
              "control+alt+KeyB is already registered");
}

// The commands over the real facility: a scene's shortcut and Escape.
TEST_F(X11HotKeysTest, CommandsReportEachPressOnce) {
    auto state = std::make_shared<app::AppState>();
    test_support::RecordingSink events;
    shortcuts::ThreadTapTimer timer;
    shortcuts::HotKeys keys{*hotkeys_, timer};
    const commands::shortcuts::ShortcutDeps deps{&keys, state, events};

    ASSERT_TRUE(commands::shortcuts::register_shortcut(deps, "super+F7", "scene-1").ok());
    ASSERT_TRUE(commands::shortcuts::register_esc_cancel(deps).ok());
    ASSERT_TRUE(xdotool("key super+F7 key Escape key Escape"));
    pump_until([&] { return events.events().size() >= 3; });
    EXPECT_EQ(events.named("shortcut-triggered").size(), 1u);
    EXPECT_EQ(events.named("esc-cancel-triggered").size(), 2u);

    // After unregistering everything Escape is bound again by the command.
    ASSERT_TRUE(commands::shortcuts::unregister_all_shortcuts(deps).ok());
    events.clear();
    press_then_settle("key super+F7 key Escape");
    EXPECT_TRUE(events.events().empty());
    ASSERT_TRUE(commands::shortcuts::register_esc_cancel(deps).ok());
    ASSERT_TRUE(xdotool("key Escape"));
    pump_until([&] { return !events.events().empty(); });
    EXPECT_EQ(events.named("esc-cancel-triggered").size(), 1u);

    // A combination another program holds fails with its text.
    Display* other = XOpenDisplay(display_.c_str());
    ASSERT_NE(other, nullptr);
    XGrabKey(other, XKeysymToKeycode(other, XStringToKeysym("F8")), 0, DefaultRootWindow(other), False,
             GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    const auto refused = commands::shortcuts::register_shortcut(deps, "F8", "scene-2");
    XCloseDisplay(other);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Failed to register shortcut: F8 is already taken by another program");
    EXPECT_TRUE(commands::shortcuts::get_registered_shortcuts(state).empty());
}

TEST(X11HotKeysOpen, WithoutAnXDisplayItSaysSo) {
    platform::PlainMainLoop main_loop;
    test_support::ScopedEnv no_display("DISPLAY", nullptr);
    {
        test_support::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
        const auto opened = shell::X11HotKeys::open(main_loop);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error(), "global shortcuts need an X display; this Wayland session has none (DISPLAY is not set)");
    }
    test_support::ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
    EXPECT_EQ(shell::X11HotKeys::open(main_loop).error(), "global shortcuts need an X display (DISPLAY is not set)");
    EXPECT_EQ(shell::X11HotKeys::open(main_loop, ":999").error(), "cannot open the X display \":999\"");
}

}  // namespace
