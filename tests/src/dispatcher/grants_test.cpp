/*
 * Sends commands through the harness and compares the answer texts to see which calls the
 * application's grants let through. A fake plugin notes the commands that reach it, so a refusal
 * by the grants can be told from an answer by the plugin. Plugin calls are tried from several
 * windows and from none, back-end names from a window other than main. The last test asks the
 * check directly, without making a call.
 */
#include "dispatcher/grants.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/dispatcher/harness.h"

namespace {

// The application's grants in front of the dispatcher: refusals are
// answered before any plugin runs; back-end names go to the dispatcher.
class ApplicationGrants : public ::testing::Test {
protected:
    void SetUp() override {
        app.context.grants = dispatcher::application_grant_check();
        app.plugins.add("keyhook", [this](std::string_view command, dispatcher::CommandCall& call) {
            ran.emplace_back(command);
            call.respond(json::Value(false));
            return true;
        });
    }

    test_support::DispatchHarness app;
    // Command names as the plugin received them, without the "plugin:keyhook|" part; still empty
    // after a refusal when the plugin was not reached.
    std::vector<std::string> ran;
};

TEST_F(ApplicationGrants, PluginCallsAreCheckedAgainstTheCallingWindow) {
    auto main = app.windows.add("main");
    auto review = app.windows.add("review");
    EXPECT_EQ(app.answer_text("plugin:keyhook|is_listening", "{}", review),
              "error: Command plugin:keyhook|is_listening not allowed by ACL");
    EXPECT_EQ(app.answer_text("plugin:keyhook|is_listening", "{}", nullptr),
              "error: Command plugin:keyhook|is_listening not allowed by ACL");
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(app.answer_text("plugin:keyhook|is_listening", "{}", main), "false");
    EXPECT_EQ(ran, (std::vector<std::string>{"is_listening"}));

    // The address is part of the grant: main may call open_url, yet a file address gets a refusal
    // text of its own instead of the ACL one.
    EXPECT_EQ(app.answer_text("plugin:opener|open_url", R"({"url": "file:///etc/passwd"})", main),
              "error: Not allowed to open url file:///etc/passwd");
    EXPECT_EQ(app.answer_text("plugin:fs|read_file", R"({"path": "/etc/passwd"})", main),
              "error: Command plugin:fs|read_file not allowed by ACL");
    // Allowed, but no such plugin here.
    EXPECT_EQ(app.answer_text("plugin:opener|open_url", R"({"url": "https://tiloma.example/"})", main),
              "error: Command plugin:opener|open_url not found");
}

TEST_F(ApplicationGrants, BackEndCommandsReachTheDispatcherFromAnyWindow) {
    auto pick = app.windows.add("pick");
    EXPECT_EQ(app.answer_text("get_app_version", "{}", pick), "\"0.1.0\"");
    EXPECT_EQ(app.answer_text("no_such_command", "{}", pick), "error: Command no_such_command not found");
    EXPECT_EQ(app.answer_text("hide_window", "{}", pick), "null");
}

TEST_F(ApplicationGrants, TheShellsOwnOperationsAskTheSameGrants) {
    EXPECT_TRUE(dispatcher::check_grant(app.context, "float-panel", "plugin:window|set_position"));
    EXPECT_EQ(dispatcher::check_grant(app.context, "float-panel", "plugin:window|start_dragging").error(),
              "Command plugin:window|start_dragging not allowed by ACL");
    // With no check set nothing is refused, so the operation refused just above now passes for the
    // same window.
    app.context.grants = {};
    EXPECT_TRUE(dispatcher::check_grant(app.context, "float-panel", "plugin:window|start_dragging"));
}

}  // namespace
