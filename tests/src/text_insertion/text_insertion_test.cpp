// simulate_input over a fake clipboard and keyboard, with a main loop on a
// thread of its own.
#include "text_insertion/text_insertion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "support/fake_desktop_input.h"
#include "support/main_loop_thread.h"
#include "support/poison.h"
#include "support/spdlog_capture.h"

namespace {

using platform::ClipboardContent;
using platform::ClipboardFormat;
using Steps = std::vector<std::string>;

using test_support::MainLoopThread;

ClipboardContent text_content(const std::string& text) { return {{{"UTF8_STRING", "UTF8_STRING", 8, text}}, text}; }

const ClipboardContent kPicture{{{"image/png", "image/png", 8, std::string("\x89PNG\r\n\x1a\n\0\1", 10)}}, std::nullopt};

class SimulateInputTest : public ::testing::Test {
protected:
    SimulateInputTest() { desktop_.main_thread = main_.id(); }

    utils::Result<void> insert(const std::string& text) {
        return text_insertion::simulate_input(desktop_, main_.loop(), state_.clipboard_lock, text);
    }
    bool lock_free() {
        auto guard = state_.clipboard_lock.lock();
        return guard.ok();
    }

    MainLoopThread main_;
    test_support::FakeDesktopInput desktop_;
    app::AppState state_;
};

const Steps kCtrlV = {"keyboard", "press control", "click v", "release control", "drop keyboard"};

TEST_F(SimulateInputTest, PastesAndPutsTheSavedTextBack) {
    desktop_.content = text_content("abc");
    ASSERT_TRUE(insert("Hello"));
    Steps expected = {"open", "save", "set Hello"};
    expected.insert(expected.end(), kCtrlV.begin(), kCtrlV.end());
    expected.insert(expected.end(), {"read", "restore"});
    EXPECT_EQ(desktop_.steps(), expected);
    EXPECT_EQ(desktop_.current().text, "abc");
    EXPECT_TRUE(lock_free());
}

// What the clipboard holds after a run, by what it held before and what
// another program did during the wait.
TEST_F(SimulateInputTest, RestoreRule) {
    struct Case {
        const char* name;
        ClipboardContent before;
        std::optional<std::string> written_during_wait;
        std::optional<std::string> read_error;
        ClipboardContent after;
        bool checked;  // the clipboard was read again after the wait
    };
    const ClipboardContent kStyled{{{"text/html", "text/html", 8, "<b>abc</b>"}, {"UTF8_STRING", "UTF8_STRING", 8, "abc"}},
                                   "abc"};
    const Case cases[] = {
        {"nothing saved: the text stays", {}, std::nullopt, std::nullopt, text_content("Hello"), false},
        {"a picture comes back whole", kPicture, std::nullopt, std::nullopt, kPicture, true},
        {"every form comes back", kStyled, std::nullopt, std::nullopt, kStyled, true},
        {"another owner's text stays", text_content("abc"), "xyz", std::nullopt, text_content("xyz"), true},
        {"an unreadable clipboard is left", text_content("abc"), std::nullopt, "timed out", text_content("Hello"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::FakeDesktopInput desktop;
        desktop.main_thread = main_.id();
        desktop.content = c.before;
        desktop.read_error = c.read_error;
        if (c.written_during_wait) {
            desktop.after_keys = [text = *c.written_during_wait](auto& self) { self.replace(text_content(text)); };
        }
        ASSERT_TRUE(text_insertion::simulate_input(desktop, main_.loop(), state_.clipboard_lock, "Hello"));
        EXPECT_EQ(desktop.current().formats, c.after.formats);
        EXPECT_EQ(desktop.current().text, c.after.text);
        const auto steps = desktop.steps();
        EXPECT_EQ(std::count(steps.begin(), steps.end(), "read"), c.checked ? 1 : 0);
    }
}

// Every failure: its answer, the key steps made, the text left on the
// clipboard, nothing restored and the lock free.
TEST_F(SimulateInputTest, Failures) {
    struct Case {
        const char* name;
        std::function<void(test_support::FakeDesktopInput&)> arrange;
        const char* error;
        Steps keys;
        bool text_set;
    };
    const Case cases[] = {
        {"no synthesised keys", [](auto& d) { d.trusted = false; }, "ACCESSIBILITY_DENIED", {}, true},
        {"keys refused with the route's reason",
         [](auto& d) {
             d.trusted = false;
             d.denial = "the desktop refused keyboard control for pasting";
         },
         "ACCESSIBILITY_DENIED: the desktop refused keyboard control for pasting", {}, true},
        {"a sequence sent at once fails",
         [](auto& d) { d.flush_error = "wtype: Compositor does not support the virtual keyboard protocol"; },
         "Failed to send the paste keys: wtype: Compositor does not support the virtual keyboard protocol",
         {"keyboard", "press control", "click v", "release control", "flush", "drop keyboard"}, true},
        {"no display at all", [](auto& d) { d.trusted = false; d.open_error = "cannot open display"; },
         "ACCESSIBILITY_DENIED", {}, false},
        {"clipboard cannot be opened", [](auto& d) { d.open_error = "cannot open display"; },
         "Failed to access clipboard: cannot open display", {}, false},
        {"text cannot be set", [](auto& d) { d.set_error = "not owner"; }, "Failed to set clipboard text: not owner", {},
         false},
        {"no synthesiser", [](auto& d) { d.keyboard_error = "no XTEST"; },
         "Failed to create the key-event synthesiser: no XTEST", {"keyboard"}, true},
        {"Control press", [](auto& d) { d.key_errors["press control"] = "refused"; }, "Failed to press Meta: refused",
         {"keyboard", "press control", "drop keyboard"}, true},
        {"V click", [](auto& d) { d.key_errors["click v"] = "refused"; }, "Failed to click V: refused",
         {"keyboard", "press control", "click v", "drop keyboard"}, true},
        {"Control release", [](auto& d) { d.key_errors["release control"] = "refused"; }, "Failed to release Meta: refused",
         {"keyboard", "press control", "click v", "release control", "drop keyboard"}, true},
        {"Shift press in a terminal",
         [](auto& d) {
             d.active = platform::WindowClass{"xterm", "XTerm"};
             d.key_errors["press shift"] = "refused";
         },
         "Failed to press Shift: refused", {"keyboard", "press control", "press shift", "drop keyboard"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::FakeDesktopInput desktop;
        desktop.main_thread = main_.id();
        desktop.content = text_content("abc");
        c.arrange(desktop);
        auto answer = text_insertion::simulate_input(desktop, main_.loop(), state_.clipboard_lock, "Hello");
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.error);
        Steps keys;
        for (const auto& step : desktop.steps()) {
            if (step != "open" && step != "save" && !step.starts_with("set ")) keys.push_back(step);
        }
        EXPECT_EQ(keys, c.keys);  // no read, no restore
        EXPECT_EQ(desktop.current().text, c.text_set ? "Hello" : "abc");
        EXPECT_TRUE(lock_free());
    }
}

TEST_F(SimulateInputTest, TerminalGetsCtrlShiftV) {
    desktop_.active = platform::WindowClass{"gnome-terminal-server", "Gnome-terminal"};
    ASSERT_TRUE(insert("ls"));
    const Steps expected = {"open", "save", "set ls", "keyboard", "press control", "press shift", "click v",
                            "release shift", "release control", "drop keyboard"};
    EXPECT_EQ(desktop_.steps(), expected);
}

TEST_F(SimulateInputTest, PoisonedLockTouchesNothing) {
    test_support::poison(state_.clipboard_lock);
    auto answer = insert("Hello");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Failed to acquire clipboard lock: poisoned lock: another task failed inside");
    EXPECT_TRUE(desktop_.steps().empty());
}

TEST_F(SimulateInputTest, ConcurrentInsertionsRunOneAfterTheOther) {
    desktop_.content = text_content("abc");
    auto first = std::async(std::launch::async, [&] { return insert("one"); });
    auto second = std::async(std::launch::async, [&] { return insert("two"); });
    ASSERT_TRUE(first.get());
    ASSERT_TRUE(second.get());
    const auto steps = desktop_.steps();
    // Each run's save … restore is one unbroken block, and each saved the
    // user's abc, never the other run's text.
    ASSERT_EQ(steps.size(), 2 * (3 + kCtrlV.size() + 2));
    const std::size_t half = steps.size() / 2;
    for (std::size_t start : {std::size_t{0}, half}) {
        EXPECT_EQ(steps[start], "open");
        EXPECT_TRUE(steps[start + 2] == "set one" || steps[start + 2] == "set two");
        EXPECT_EQ(steps[start + half - 1], "restore");
    }
    EXPECT_NE(steps[2], steps[half + 2]);
    EXPECT_EQ(desktop_.current().text, "abc");
}

TEST_F(SimulateInputTest, LogCountsCharactersAndSavedBytes) {
    test_support::CapturedLogger captured("text_insertion", spdlog::level::info);
    desktop_.content = text_content("\xe4\xbd\xa0\xe5\xa5\xbd");  // two characters, six bytes
    ASSERT_TRUE(insert("\xe4\xbd\xa0\xe5\xa5\xbd"));
    std::vector<std::string> lines;
    for (const auto& [level, line] : captured.lines()) lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().starts_with("[simulate_input] START - 2 characters, thread_id: "));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[simulate_input] Old clipboard content: 6 chars"), lines.end());
    EXPECT_TRUE(lines.back().starts_with("[simulate_input] END - SUCCESS, total time: "));
}

TEST(TerminalClass, CommonTerminalsByInstanceOrClass) {
    struct Case {
        platform::WindowClass window_class;
        bool terminal;
    };
    const Case cases[] = {
        {{"xterm", "XTerm"}, true},
        {{"gnome-terminal-server", "Gnome-terminal"}, true},
        {{"Alacritty", "Alacritty"}, true},
        {{"kitty", ""}, true},
        {{"", "org.wezfurlong.wezterm"}, true},
        {{"Navigator", "firefox"}, false},
        {{"gedit", "Gedit"}, false},
        {{"xtermish", "Editor"}, false},  // whole names only
        {{"", ""}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_insertion::is_terminal_class(c.window_class), c.terminal) << c.window_class.instance << "."
                                                                                 << c.window_class.name;
    }
}

TEST(TerminalWindow, NoActiveWindowIsNoTerminal) {
    test_support::FakeDesktopInput desktop;
    EXPECT_FALSE(text_insertion::is_terminal_window(desktop));
    desktop.active = platform::WindowClass{"urxvt", "URxvt"};
    EXPECT_TRUE(text_insertion::is_terminal_window(desktop));
}

}  // namespace
