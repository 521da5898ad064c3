#include "commands/updater.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/http_server.h"
#include "support/poison.h"
#include "support/scoped_env.h"
#include "src/dispatcher/harness.h"
#include "updater/download.h"

namespace fs = std::filesystem;

namespace {

class UpdaterCommandsTest : public ::testing::Test {
protected:
    UpdaterCommandsTest() {
        harness_.context.exit_application = [this](int code) { exit_codes_.push_back(code); };
        harness_.context.updater_settings.today = [] { return std::string("2026-03-02"); };
        harness_.context.updater_settings.release_wait = std::chrono::milliseconds(0);
    }

    fs::path root_ = test_support::temp_dir();
    test_support::ScopedEnv config_{"XDG_CONFIG_HOME", (root_ / "config").c_str()};
    std::vector<int> exit_codes_;
    test_support::DispatchHarness harness_;
};

TEST_F(UpdaterCommandsTest, VersionStateAndReminders) {
    EXPECT_EQ(harness_.answer_text("get_app_version"), R"("0.1.0")");
    EXPECT_EQ(harness_.answer_text("get_update_state"),
              R"({"lastCheckDate":"","lastVersionChecked":"","remindCountToday":0,"downloadedFile":null,"downloadComplete":false})");
    EXPECT_EQ(harness_.answer_text("increment_remind_count"), "1");
    EXPECT_EQ(harness_.answer_text("increment_remind_count"), "2");
    EXPECT_EQ(harness_.answer_text("reset_remind_count"), "null");
    EXPECT_EQ(harness_.answer_text("get_update_state"),
              R"({"lastCheckDate":"2026-03-02","lastVersionChecked":"","remindCountToday":0,"downloadedFile":null,"downloadComplete":false})");
}

TEST_F(UpdaterCommandsTest, ACheckThroughTheTable) {
    test_support::HttpServer server([](const test_support::HttpRequest&) {
        return test_support::HttpResponse{.status = 204, .reason = "No Content"};
    });
    test_support::ScopedEnv url("TILOMA_UPDATE_URL", server.url("/u").c_str());
    EXPECT_EQ(harness_.answer_text("check_for_updates_v2", R"({"language":"zh"})"), "null");
    EXPECT_EQ(harness_.answer_text("check_for_updates_v2"), "null");
    EXPECT_EQ(harness_.answer_text("check_for_updates_v2", R"({"language":3})").rfind("error: invalid args `language`", 0), 0u);
}

TEST_F(UpdaterCommandsTest, CancelSetsTheFlag) {
    updater::DOWNLOAD_CANCELLED.store(false);
    EXPECT_EQ(harness_.answer_text("cancel_download_v2"), "null");
    EXPECT_TRUE(updater::DOWNLOAD_CANCELLED.load());
    EXPECT_EQ(harness_.answer_text("download_and_install_update_v2", R"({"url":"u"})"),
              "error: invalid args `signature` for command `download_and_install_update_v2`: "
              "command download_and_install_update_v2 missing required key signature");
}

TEST_F(UpdaterCommandsTest, ExitReleasesTheModelsAndEnds) {
    (*harness_.services.model_manager->lock())->emplace(harness_.services.settings);
    EXPECT_EQ(harness_.answer_text("exit_app"), "null");
    EXPECT_FALSE((*harness_.services.model_manager->lock())->has_value());
    EXPECT_EQ(exit_codes_, std::vector<int>{0});

    // A poisoned model-manager lock skips the release, not the exit.
    test_support::poison(*harness_.services.model_manager);
    EXPECT_EQ(harness_.answer_text("exit_app"), "null");
    EXPECT_EQ(exit_codes_, (std::vector<int>{0, 0}));
}

TEST_F(UpdaterCommandsTest, WithoutTheShellsExitNothingIsReleased) {
    harness_.context.exit_application = nullptr;
    (*harness_.services.model_manager->lock())->emplace(harness_.services.settings);
    EXPECT_EQ(harness_.answer_text("exit_app"), "error: exit_app: the application cannot be asked to end");
    EXPECT_TRUE((*harness_.services.model_manager->lock())->has_value());
    EXPECT_EQ(harness_.answer_text("download_and_install_update_v2", R"({"url":"http://127.0.0.1:1/u","signature":"s"})"),
              "error: Failed to install update: the application cannot be restarted");
}

}  // namespace
