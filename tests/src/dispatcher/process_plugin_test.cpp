/*
 * Follows a restart request from the page's call to the restart function. The plugin answers first
 * and leaves the rest as a task on the main loop, which runs only when the test calls run_pending.
 * That task releases the models and then calls the restart function, here a recorder. Refused
 * calls must leave no task, no restart and the models loaded.
 */
#include "dispatcher/process_plugin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "dispatcher/grants.h"
#include "src/dispatcher/harness.h"

namespace {

// The restart dialog's call through the application's grants; the restart
// records whether the models were already gone.
class ProcessPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        app.context.grants = dispatcher::application_grant_check();
        app.context.updater_settings.release_wait = std::chrono::milliseconds(0);
        // Runs inside the restart step, so it captures whether the models are loaded at that very
        // moment, not after the step has ended.
        app.context.restart_application = [this] { restarts.push_back(models_loaded()); };
        app.plugins.add(std::string(dispatcher::kProcessPlugin), dispatcher::process_plugin(app.context));
        (*app.services.model_manager->lock())->emplace(app.services.settings);
    }

    // The temporary lock is given up at the end of the statement, so no test holds it while the
    // main loop's task runs.
    bool models_loaded() { return (*app.services.model_manager->lock())->has_value(); }

    test_support::DispatchHarness app;
    std::vector<bool> restarts;  // per restart: the models still loaded
};

TEST_F(ProcessPlugin, TheMainWindowsRestartIsAnsweredThenReleasesTheModelsAndRestarts) {
    auto main = app.windows.add("main");
    EXPECT_EQ(app.answer_text("plugin:process|restart", "{}", main), "null");
    // Nothing has ended yet when the page hears its answer.
    EXPECT_TRUE(restarts.empty());
    EXPECT_TRUE(models_loaded());
    // One task was waiting, and this thread runs it here.
    EXPECT_EQ(app.main_loop.run_pending(), 1u);
    // One entry that is false: a single restart, with the models already released when it came.
    EXPECT_EQ(restarts, std::vector<bool>{false});
    EXPECT_FALSE(models_loaded());
}

TEST_F(ProcessPlugin, OtherCallersAndAShellWithoutRestartChangeNothing) {
    struct Case {
        const char* window;  // nullptr: no window's page
        bool restart_set;
        const char* answer;
    };
    // The first three rows are stopped by the grants; the last passes them and is refused by the
    // plugin. It has to stay last, since the restart function it clears is not set again.
    const Case cases[] = {
        {"float-panel", true, "error: Command plugin:process|restart not allowed by ACL"},
        {"review", true, "error: Command plugin:process|restart not allowed by ACL"},
        {nullptr, true, "error: Command plugin:process|restart not allowed by ACL"},
        {"main", false, "error: plugin:process|restart: the application cannot be restarted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window ? c.window : "no window");
        // The plugin was built in SetUp while the function was still set, so the expected error
        // depends on the context being read at the time of the call.
        if (!c.restart_set) app.context.restart_application = nullptr;
        auto window = c.window ? app.windows.add(c.window) : nullptr;
        EXPECT_EQ(app.answer_text("plugin:process|restart", "{}", window), c.answer);
        EXPECT_EQ(app.main_loop.run_pending(), 0u);
        EXPECT_TRUE(restarts.empty());
        EXPECT_TRUE(models_loaded());
    }
}

TEST_F(ProcessPlugin, OnlyRestartIsHandled) {
    // exit is refused by the grants; without them it is not the plugin's.
    auto main = app.windows.add("main");
    EXPECT_EQ(app.answer_text("plugin:process|exit", R"({"code":0})", main),
              "error: Command plugin:process|exit not allowed by ACL");
    // With the check removed the same call gets past the grants, and the answer changes from a
    // refusal to "not found".
    app.context.grants = nullptr;
    EXPECT_EQ(app.answer_text("plugin:process|exit", R"({"code":0})", main), "error: Command plugin:process|exit not found");
    EXPECT_EQ(app.main_loop.run_pending(), 0u);
    EXPECT_TRUE(restarts.empty());
}

}  // namespace
