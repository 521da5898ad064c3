#include "platform/composed_desktop_input.h"

#include <gtest/gtest.h>

#include "support/fake_desktop_input.h"

namespace {

// Each need reaches the part its route gave, and only that one.
TEST(ComposedDesktopInput, EachNeedGoesToItsOwnPart) {
    // Three separate fakes, each set up with answers the others do not give, so a call sent to the
    // wrong part returns a visibly wrong value.
    test_support::FakeDesktopInput clipboard, keys, focus;
    keys.trusted = false;
    keys.session_trusted = true;
    keys.denial = "asking";
    focus.active_pid = 77;
    focus.app_ids[77] = "foot";
    platform::NoPointer pointer;
    // The order is clipboard, keys, focus, pointer. The parts are handed over by address and
    // declared first, so they outlive the object that uses them.
    platform::ComposedDesktopInput desktop({&clipboard, &keys, &focus, &pointer});

    ASSERT_TRUE(desktop.open_clipboard());
    EXPECT_FALSE(desktop.can_synthesize_keys());
    EXPECT_TRUE(desktop.keys_trusted());
    EXPECT_EQ(desktop.keys_denial(), "asking");
    desktop.request_keys();
    EXPECT_EQ(keys.requests, 1);
    EXPECT_EQ(desktop.active_window_pid(), 77);
    EXPECT_EQ(desktop.application_id(77), "foot");
    // No pointer tap: the listener ends at once, without an event.
    bool heard = false;
    EXPECT_TRUE(desktop.listen_mouse([&](const platform::MouseEvent&) { heard = true; }));
    EXPECT_FALSE(heard);
    EXPECT_EQ(desktop.clipboard_change_count(), -1);

    // The step lists show that no call strayed: one step each for clipboard and keys, while the
    // focus queries leave none.
    EXPECT_EQ(clipboard.steps(), std::vector<std::string>{"open"});
    EXPECT_EQ(keys.steps(), std::vector<std::string>{"request keys"});
    EXPECT_TRUE(focus.steps().empty());
}

TEST(ComposedDesktopInput, StandInsSayWhyAndKnowNothing) {
    platform::NoClipboard clipboard("no clipboard: no X display and no wl-clipboard (wl-copy, wl-paste)");
    platform::NoKeys keys("no route for the paste keys: a Wayland session with neither …");
    platform::NoFocusedApplication focus;
    platform::NoPointer pointer;
    platform::ComposedDesktopInput desktop({&clipboard, &keys, &focus, &pointer});
    auto opened = desktop.open_clipboard();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "no clipboard: no X display and no wl-clipboard (wl-copy, wl-paste)");
    EXPECT_FALSE(desktop.can_synthesize_keys());
    EXPECT_FALSE(desktop.keys_trusted());
    EXPECT_EQ(desktop.keys_denial(), "no route for the paste keys: a Wayland session with neither …");
    EXPECT_FALSE(desktop.create_keyboard());
    auto active = desktop.active_window_class();
    // Two levels: the query itself succeeds, but the optional inside is empty because no window is
    // known. An error would fail the first check instead.
    ASSERT_TRUE(active);
    EXPECT_FALSE(*active);
    EXPECT_EQ(desktop.active_window_pid(), std::nullopt);
    EXPECT_FALSE(desktop.activate_application(1));
}

// XTEST on XWayland: keys while an X11 window is in front, never trusted
// for the session.
TEST(X11ClientKeys, KeysOnlyForAnX11WindowInFrontAndNeverTrusted) {
    test_support::FakeDesktopInput x11;
    // The same fake serves twice, once to send the keys and once to tell which window is in front.
    platform::X11ClientKeys keys(x11, x11, "the application in front is a Wayland one");
    EXPECT_FALSE(keys.can_synthesize_keys()) << "a Wayland application in front";
    x11.active = platform::WindowClass{"xterm", "XTerm"};
    EXPECT_TRUE(keys.can_synthesize_keys());
    EXPECT_TRUE(keys.create_keyboard());
    EXPECT_FALSE(keys.keys_trusted());
    // The X11 window is still in front, so losing key synthesis alone is enough to refuse: both
    // conditions must hold.
    x11.trusted = false;
    EXPECT_FALSE(keys.can_synthesize_keys()) << "no XTEST";
    EXPECT_EQ(keys.keys_denial(), "the application in front is a Wayland one");
}

}  // namespace
