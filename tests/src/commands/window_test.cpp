#include "commands/window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_windows.h"
#include "support/spdlog_capture.h"

namespace {

using namespace commands::window;
using test_support::FakeWindow;
using Requests = std::vector<std::string>;

TEST(WindowCommands, ShowBringsToFrontAndFocusesEvenWhenVisible) {
    test_support::CapturedLogger log;
    FakeWindow window("main");
    window.visible = true;
    ASSERT_TRUE(show_window(&window).ok());
    EXPECT_EQ(window.requests(), (Requests{"show", "focus"}));
    EXPECT_TRUE(window.visible && window.in_front && window.focused);
    EXPECT_TRUE(log.has(spdlog::level::info, "Showing window"));
}

TEST(WindowCommands, HideOnAHiddenWindowChangesNothing) {
    test_support::CapturedLogger log;
    FakeWindow window("main");
    ASSERT_TRUE(hide_window(&window).ok());
    EXPECT_EQ(window.requests(), (Requests{"hide"}));
    EXPECT_FALSE(window.visible);
    EXPECT_TRUE(log.has(spdlog::level::info, "Hiding window"));
}

TEST(WindowCommands, SetVisibleActsAsShowOrHide) {
    test_support::CapturedLogger log;
    FakeWindow shown("float-panel");
    ASSERT_TRUE(set_window_visible(&shown, true).ok());
    EXPECT_EQ(shown.requests(), (Requests{"show", "focus"}));
    EXPECT_TRUE(shown.visible && shown.focused);
    FakeWindow hidden("float-panel");
    hidden.visible = true;
    ASSERT_TRUE(set_window_visible(&hidden, false).ok());
    EXPECT_EQ(hidden.requests(), (Requests{"hide"}));
    EXPECT_FALSE(hidden.visible);
    EXPECT_TRUE(log.has(spdlog::level::info, "Setting window visible: true"));
    EXPECT_TRUE(log.has(spdlog::level::info, "Setting window visible: false"));
    EXPECT_FALSE(log.has(spdlog::level::info, "Showing window"));
}

TEST(WindowCommands, RefusalsAreTheAnswer) {
    struct Case {
        const char* refused;
        bool use_set_visible;
        bool visible;
        Requests requests;
        const char* answer;
    };
    const Case cases[] = {
        {"show", false, true, {"show"}, "Failed to show window: window closed"},
        {"focus", false, true, {"show", "focus"}, "Failed to focus window: window closed"},
        {"hide", false, false, {"hide"}, "Failed to hide window: window closed"},
        {"show", true, true, {"show"}, "Failed to show window: window closed"},
        {"focus", true, true, {"show", "focus"}, "Failed to focus window: window closed"},
        {"hide", true, false, {"hide"}, "Failed to hide window: window closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.refused) + (c.use_set_visible ? " through set_window_visible" : ""));
        test_support::CapturedLogger log;
        FakeWindow window("main");
        window.refuse(c.refused, "window closed");
        const auto answer = c.use_set_visible ? set_window_visible(&window, c.visible)
                            : c.visible       ? show_window(&window)
                                              : hide_window(&window);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), c.answer);
        EXPECT_EQ(window.requests(), c.requests);
        // Only show_window and hide_window log their failure.
        EXPECT_EQ(log.has(spdlog::level::err, c.answer), !c.use_set_visible);
    }
}

TEST(WindowCommands, NoCallingWindow) {
    EXPECT_EQ(show_window(nullptr).error(), "current webview is not a WebviewWindow");
    EXPECT_EQ(hide_window(nullptr).error(), "current webview is not a WebviewWindow");
    EXPECT_EQ(set_window_visible(nullptr, true).error(), "current webview is not a WebviewWindow");
}

}  // namespace
