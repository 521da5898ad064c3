/*
 * Runs the commands that add, remove, list and open custom model folders on one
 * ModelFolderContext, which joins real settings with fake model locations and a recording process
 * runner. A change goes through the settings lock, is saved to config.json and only then
 * invalidates the model cache. The tests therefore count invalidations beside the stored list: a
 * call that changes nothing, or whose save fails, must leave the count alone. The last test starts
 * real processes through SystemProcessRunner.
 */
#include "commands/model_dirs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/settings.h"
#include "paths/paths.h"
#include "src/downloads/fake_locations.h"
#include "support/gguf_writer.h"
#include "support/recording_runner.h"
#include "support/scoped_env.h"

namespace fs = std::filesystem;
using namespace commands::model_dirs;

namespace {

class ModelDirsTest : public ::testing::Test {
protected:
    // The member order matters: root comes first because the other paths derive from it, and
    // context comes last because it is built from services, models and runner.
    ModelDirsTest()
        : root(test_support::temp_dir()),
          env("XDG_CONFIG_HOME", (root / "config").c_str()),
          models(root / "config" / "tiloma" / "User Data" / "models", root / "llm"),
          context{services, models, runner} {
        fs::create_directories(root / "folder");
        std::ofstream(root / "plain.txt") << "x";
    }

    fs::path config_file() const { return root / "config" / "tiloma" / "User Data" / "config.json"; }
    // Reads the file again instead of the settings in memory, so it proves what was saved. A
    // failed load marks the test as failed and yields an empty list, so the caller can go on.
    std::vector<std::string> stored_dirs() const {
        auto loaded = config::load_config();
        EXPECT_TRUE(loaded) << loaded.error();
        return loaded ? loaded->config.custom_asr_model_dirs : std::vector<std::string>{};
    }
    // The exception leaves the block while the guard is alive, so the guard is destroyed during
    // unwinding, which is what marks the lock as poisoned.
    void poison_settings() {
        try {
            auto guard = services.settings->lock();
            throw std::runtime_error("holder failed");
        } catch (const std::runtime_error&) {
        }
    }

    fs::path root;
    test_support::ScopedEnv env;
    config::AppServices services;
    test_support::FakeLocations models;
    test_support::RecordingRunner runner;
    ModelFolderContext context;
};

TEST_F(ModelDirsTest, AddStoresEachTextOnce) {
    const std::string folder = (root / "folder").string();
    auto added = add_custom_asr_model_dir(context, folder);
    ASSERT_TRUE(added) << added.error();
    EXPECT_TRUE(*added);
    EXPECT_EQ(models.invalidations, 1);
    // A repeated folder also answers true. Only the unchanged invalidation count shows that
    // nothing was saved.
    EXPECT_TRUE(*add_custom_asr_model_dir(context, folder));
    EXPECT_EQ(models.invalidations, 1);  // already listed: nothing saved
    // Entries are compared as plain text, so the same folder with a trailing slash becomes a
    // second entry.
    EXPECT_TRUE(*add_custom_asr_model_dir(context, folder + "/"));
    EXPECT_EQ(stored_dirs(), (std::vector<std::string>{folder, folder + "/"}));
    EXPECT_EQ(*get_custom_asr_model_dirs(context), (std::vector<std::string>{folder, folder + "/"}));
}

TEST_F(ModelDirsTest, AddRefusesMissingPathsAndFiles) {
    struct Case {
        fs::path path;
        std::string error;
    };
    const Case cases[] = {
        {root / "absent", "路径不存在: " + (root / "absent").string()},
        {root / "plain.txt", "路径不是文件夹: " + (root / "plain.txt").string()},
    };
    for (const Case& c : cases) {
        auto added = add_custom_asr_model_dir(context, c.path.string());
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error(), c.error);
    }
    // Both paths are refused before any save, so the file was never created.
    EXPECT_FALSE(fs::exists(config_file()));
    EXPECT_EQ(models.invalidations, 0);
}

TEST_F(ModelDirsTest, RemoveTakesEveryEqualEntry) {
    const std::string folder = (root / "folder").string();
    {
        // Writes the duplicate straight into memory, since the add command would not list a text
        // twice. The block releases the lock before the remove command needs it.
        auto settings = services.settings->lock();
        (*settings)->custom_asr_model_dirs = {folder, "/other", folder};
    }
    auto absent = remove_custom_asr_model_dir(context, "/never/added");
    ASSERT_TRUE(absent);
    // Nothing to remove is a success that answers false, and it neither saves nor creates the
    // file.
    EXPECT_FALSE(*absent);
    EXPECT_FALSE(fs::exists(config_file()));

    auto removed = remove_custom_asr_model_dir(context, folder);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_TRUE(*removed);
    EXPECT_EQ(stored_dirs(), std::vector<std::string>{"/other"});
    // Both copies went in a single save, hence one invalidation.
    EXPECT_EQ(models.invalidations, 1);
}

TEST_F(ModelDirsTest, EmptySettingsListNoFolders) { EXPECT_TRUE(get_custom_asr_model_dirs(context)->empty()); }

TEST_F(ModelDirsTest, PoisonedSettingsLock) {
    poison_settings();
    const std::string expected = "Failed to lock config: " + std::string(locks::kPoisonedText);
    // Uses a folder that exists, so the path checks pass and the call reaches the lock.
    EXPECT_EQ(add_custom_asr_model_dir(context, (root / "folder").string()).error(), expected);
    EXPECT_EQ(remove_custom_asr_model_dir(context, "/x").error(), expected);
    EXPECT_EQ(get_custom_asr_model_dirs(context).error(), expected);
}

TEST_F(ModelDirsTest, FailedSaveIsTheAnswerAndKeepsTheCache) {
    // A folder where config.json should be makes the write fail.
    fs::create_directories(config_file() / "blocker");
    auto added = add_custom_asr_model_dir(context, (root / "folder").string());
    ASSERT_FALSE(added);
    // rfind with position 0 tests for the prefix only; the system's reason after it is left open.
    EXPECT_EQ(added.error().rfind("Failed to write config file: ", 0), 0u) << added.error();
    EXPECT_EQ(models.invalidations, 0);
}

TEST_F(ModelDirsTest, OpenModelFolderOpensTheFilesFolderOrTheModelsFolder) {
    // No file belongs to this id, so the command falls back to the general models folder, and that
    // still counts as success.
    auto missing = open_model_folder(context, "absent");
    ASSERT_TRUE(missing) << missing.error();
    auto models_dir = paths::models_dir();
    ASSERT_TRUE(models_dir);
    ASSERT_EQ(runner.calls.size(), 1u);
    EXPECT_EQ(runner.calls[0], (std::vector<std::string>{"xdg-open", models_dir->string()}));

    std::ofstream(models.models_dir / "here.gguf") << "gguf";
    ASSERT_TRUE(open_model_folder(context, "here"));
    // The folder that holds here.gguf is opened, not the file itself.
    EXPECT_EQ(runner.calls[1], (std::vector<std::string>{"xdg-open", models.models_dir.string()}));

    runner.failure = "No such file or directory";
    EXPECT_EQ(open_model_folder(context, "here").error(), "Failed to open folder: No such file or directory");
    // The runner still fails at this point, yet the path error is what comes back, without the
    // "Failed to open folder: " prefix: the path is looked up before anything is started.
    models.path_error = "Failed to get models dir";
    EXPECT_EQ(open_model_folder(context, "here").error(), "Failed to get models dir");
}

// A program that cannot be found is reported by spawn itself with the system's text, so callers
// need not wait for an exit status.
TEST(SystemProcessRunner, StartsProgramsAndReportsMissingOnes) {
    process::SystemProcessRunner runner;
    EXPECT_TRUE(runner.spawn("true", {"ignored"}));
    auto missing = runner.spawn("tiloma-no-such-program", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
