#include "dispatcher/window_plugin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatcher/grants.h"
#include "src/dispatcher/harness.h"

namespace {

// The title bar's calls through the application's grants to the calling window.
class WindowPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        app.context.grants = dispatcher::application_grant_check();
        app.plugins.add(std::string(dispatcher::kWindowPlugin), dispatcher::window_plugin());
    }

    test_support::DispatchHarness app;
};

TEST_F(WindowPlugin, EachOperationActsOnTheCallingWindow) {
    auto main = app.windows.add("main");
    auto other = app.windows.add("float-panel");
    main->visible = true;
    struct Case {
        const char* command;
        const char* answer;
        bool maximized_after;
    };
    const Case cases[] = {
        {"plugin:window|is_maximized", "false", false},
        {"plugin:window|maximize", "null", true},
        {"plugin:window|is_maximized", "true", true},
        {"plugin:window|unmaximize", "null", false},
        {"plugin:window|minimize", "null", false},
        {"plugin:window|start_dragging", "null", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(app.answer_text(c.command, "{}", main), c.answer);
        EXPECT_EQ(main->maximized, c.maximized_after);
    }
    EXPECT_TRUE(main->minimized);
    EXPECT_EQ(app.answer_text("plugin:window|close", "{}", main), "null");
    EXPECT_FALSE(main->visible);
    EXPECT_EQ(main->requests(), (std::vector<std::string>{"is_maximized", "maximize", "is_maximized", "unmaximize", "minimize", "start_dragging", "close"}));
    EXPECT_TRUE(other->requests().empty());
}

TEST_F(WindowPlugin, TheGrantsAndTheWindowDecide) {
    auto panel = app.windows.add("float-panel");
    EXPECT_EQ(app.answer_text("plugin:window|maximize", "{}", panel), "error: Command plugin:window|maximize not allowed by ACL");
    EXPECT_EQ(app.answer_text("plugin:window|is_maximized", "{}", nullptr), "error: Command plugin:window|is_maximized not allowed by ACL");
    EXPECT_TRUE(panel->requests().empty());

    auto main = app.windows.add("main");
    main->refuse("maximize", "window main is closed");
    EXPECT_EQ(app.answer_text("plugin:window|maximize", "{}", main), "error: window main is closed");
    EXPECT_FALSE(main->maximized);
    // Granted, but not one of the title bar's operations.
    EXPECT_EQ(app.answer_text("plugin:window|is_focused", "{}", main), "error: Command plugin:window|is_focused not found");
}

}  // namespace
