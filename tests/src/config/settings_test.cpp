/*
 * Exercises loading, resetting, migrating and saving the settings file on a real folder under a
 * temporary home. Three process-wide flags carry state from one load to the next, so the order of
 * calls inside a test matters: the first load that reads a file may back it up and reset it, while
 * later loads migrate it or return an error. Saves go through AppServices, whose locked settings
 * copy has to stay in step with the file. Failures are provoked with a folder in the backup's
 * place, a file size limit or a poisoned lock, and the tests then check which bytes are still on
 * disk.
 */
#include "config/settings.h"
#include "services/config_save.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/gguf_writer.h"
#include "support/scoped_env.h"
#include "support/source_file.h"

namespace {

namespace fs = std::filesystem;
using config::AppConfig;
using config::AppServices;
using test_support::ScopedEnv;

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened gives an empty
// string, so tests that care about absence ask fs::exists.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces any previous content. The stream is a temporary, so it is flushed and closed by the end
// of the statement and the next load sees the complete text.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The mask drops the file type bits and leaves the permissions, for example 0600. If stat fails,
// the test is marked as failed and the zeroed struct gives 0.
unsigned mode_of(const fs::path& path) {
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 0777;
}

// Comparisons with this text are byte for byte, so a change to the defaults or to the pretty
// layout needs the stored file to change too.
std::string golden_default_config() {
    return test_support::read_source_file("tests/src/config/default_config.json");
}

// A settings file of the current version with every migration already applied.
std::string current_config(const std::string& scenes) {
    // The argument is inserted as raw JSON and must be a complete array, brackets included.
    return R"({"configVersion": 3, "optimizePromptSceneAdded": true, "scenes": )" + scenes + "}";
}

// Runs f with writes beyond `bytes` per file refused, as a crash mid-write
// would cut them short.
template <class F>
auto with_file_size_limit(rlim_t bytes, F f) {
    // The limit belongs to the whole process, not to one file, so f should contain just the call
    // under test. Reading results back and asserting happen after it has been lifted.
    rlimit old_limit{};
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // The default action of SIGXFSZ ends the process. Ignored, it lets the write fail with an
    // error instead, which the tests see as "File too large". It has to be ignored before the
    // limit is lowered.
    const auto old_handler = signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is changed. The hard limit is copied from the old one, so the process
    // may raise the soft limit again afterwards without special rights.
    rlimit limit = old_limit;
    limit.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    auto result = f();
    // The limit goes back up before the signal handler is restored, so no write can meet the low
    // limit with the default action in place.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    return result;
}

// The closing brace is left off on purpose, so a user adds "}]}" to end the scene, the array and
// the document. The prompt type is set, so the prompt type migration has nothing to change in this
// scene.
constexpr const char* kScene = R"({"id": "1", "name": "n", "shortcut": "k", "enabled": true, "promptType": "translate")";

// A fresh User Data folder and a process that has not loaded settings yet.
class SettingsTest : public ::testing::Test {
protected:
    // Resetting before each test makes it act like a newly started process; resetting afterwards
    // keeps its flags from reaching tests outside this fixture.
    void SetUp() override { reset_flags(); }
    void TearDown() override { reset_flags(); }
    // The flags are globals that outlive the fixture object. Tests that play through several
    // process starts in one body call this between the rounds.
    static void reset_flags() {
        config::VERSION_CHECKED = false;
        config::CONFIG_RESET_OCCURRED = false;
        config::RESET_NOT_WRITTEN = false;
    }

    // Members are initialised in the order declared, so home_ must stay above env_home_ and the
    // paths, which are built from it.
    fs::path home_ = fs::path(test_support::temp_dir()) / "home";
    // XDG_CONFIG_HOME gets a null value so that a setting on the developer's machine cannot
    // redirect the paths; the tests expect everything below HOME/.config.
    ScopedEnv xdg_{"XDG_CONFIG_HOME", nullptr};
    ScopedEnv env_home_{"HOME", home_.c_str()};
    fs::path user_data_ = home_ / ".config" / "tiloma" / "User Data";
    fs::path file_ = user_data_ / "config.json";
    fs::path backup_ = user_data_ / "config.backup.json";
};

TEST_F(SettingsTest, NoFileGivesTheDefaultsAndWritesNothing) {
    EXPECT_FALSE(config::config_exists());
    const auto loaded = config::load_config();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->config, AppConfig::defaults());
    EXPECT_TRUE(loaded->version_matches);
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_FALSE(config::config_exists());
    // A load without a file does not use up the version check, so a file that appears later still
    // gets the treatment of a first load.
    EXPECT_FALSE(config::VERSION_CHECKED.load());
}

TEST_F(SettingsTest, AnOldVersionIsBackedUpAndResetOnce) {
    // Version 2 together with a provider key shows that the old content goes into the backup
    // unchanged, secrets included, which is why the modes are checked below.
    const std::string old = R"({"configVersion": 2, "scenes": [], "llmProvider": )"
                            R"({"providerType": "openai", "enabled": true, "baseUrl": "u", "apiKey": "sk-secret",)"
                            R"( "model": "m", "timeoutSecs": 5}})";
    write_text(file_, old);
    ::chmod(file_.c_str(), 0644);

    const auto first = config::load_config();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_FALSE(first->version_matches);
    // The load that resets returns the plain defaults, without migrating them. The additional
    // scene arrives with the next load.
    EXPECT_EQ(first->config, AppConfig::defaults());
    EXPECT_EQ(read_text(backup_), old);
    EXPECT_EQ(read_text(file_), golden_default_config());
    // Both hold provider keys: owner-only.
    EXPECT_EQ(mode_of(backup_), 0600u);
    // The file was set to 0644 before the load, so 0600 shows that rewriting tightens the mode and
    // does not inherit it.
    EXPECT_EQ(mode_of(file_), 0600u);
    EXPECT_TRUE(config::config_exists());

    // The next load of the process migrates the defaults and still reports the reset.
    const auto second = config::load_config();
    ASSERT_TRUE(second.ok()) << second.error();
    // The file on disk now has the current version, so the mismatch reported here comes from the
    // remembered reset and not from the file.
    EXPECT_FALSE(second->version_matches);
    // The defaults have two scenes. The migration adds the third with id "3", the scene count plus
    // one.
    ASSERT_EQ(second->config.scenes.size(), 3u);
    EXPECT_EQ(second->config.scenes[2].id, "3");
    EXPECT_EQ(second->config.scenes[2].name, "优化提示词");
    EXPECT_EQ(json::from_text<AppConfig>(read_text(file_)).value(), second->config);
    // The second load rewrites the file as well, but must not replace the user's old settings in
    // the backup with the defaults.
    EXPECT_EQ(read_text(backup_), old);
}

TEST_F(SettingsTest, AResetThatCannotBackUpKeepsTheFileAndUsesTheDefaultsInMemory) {
    const std::string old = R"({"configVersion": 2, "scenes": [], "customAsrModelDirs": ["/mine"]})";
    // Both reasons for a reset are covered: a different version, and text that does not parse.
    // Each round clears the flags and the folder because they share one fixture.
    for (const std::string& stored : {old, std::string("{ not json")}) {
        SCOPED_TRACE(stored);
        reset_flags();
        fs::remove_all(user_data_);
        write_text(file_, stored);
        // A directory at the backup path makes writing the backup fail whatever rights the test
        // runs with.
        fs::create_directories(backup_);  // a folder where the backup goes

        // The second pass matters: the version check has already been made once, yet the load must
        // still return the defaults and not the stored settings or a parse error.
        for (int load = 0; load < 2; ++load) {
            const auto loaded = config::load_config();
            ASSERT_TRUE(loaded.ok()) << loaded.error();
            EXPECT_FALSE(loaded->version_matches);
            EXPECT_EQ(loaded->config, AppConfig::defaults());
            EXPECT_EQ(read_text(file_), stored);
            EXPECT_TRUE(fs::is_directory(backup_));
        }

        // Once the backup can be made, the next load resets as usual.
        fs::remove(backup_);
        // No flags are reset here, so the retry happens within the same process, as soon as the
        // obstacle is gone.
        const auto retried = config::load_config();
        ASSERT_TRUE(retried.ok()) << retried.error();
        EXPECT_EQ(read_text(backup_), stored);
        EXPECT_EQ(read_text(file_), golden_default_config());
    }
}

TEST_F(SettingsTest, ASaveEndsTheInMemoryDefaults) {
    write_text(file_, R"({"configVersion": 2, "scenes": []})");
    fs::create_directories(backup_);
    // The blocked backup leaves the process running on in-memory defaults, the state that the save
    // below has to end.
    ASSERT_TRUE(config::load_config().ok());
    AppServices services;
    AppConfig saved = AppConfig::defaults();
    saved.custom_asr_model_dirs = {"/saved"};
    ASSERT_TRUE(config::save_config_internal(saved, services).ok());

    // A later file of another version is migrated, not reset again.
    write_text(file_, R"({"configVersion": 2, "optimizePromptSceneAdded": true, "scenes": []})");
    const auto loaded = config::load_config();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    // Version 2 coming back shows that the file's own content was used; the defaults would give 3.
    // The flag in the file and the empty scene list leave no migration to apply, so the folder
    // still blocking the backup does not matter.
    EXPECT_EQ(loaded->config.config_version, 2u);
}

TEST_F(SettingsTest, AnotherVersionAfterAGoodLoadIsBackedUpBeforeItsMigrationIsWritten) {
    write_text(file_, current_config("[]"));
    // This load uses up the first-load check. Without it the next file would be reset to the
    // defaults instead of migrated.
    ASSERT_TRUE(config::load_config().ok());

    // Migration 4 adds a scene, so the file is rewritten: its old bytes go to the backup first.
    const std::string other = R"({"configVersion": 2, "scenes": [)" + std::string(kScene) + "}]}";
    write_text(file_, other);
    const auto loaded = config::load_config();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_FALSE(loaded->version_matches);
    // One stored scene plus the one added by migration. A reset would have given the two default
    // scenes, so the backup and file comparisons below are needed to tell the cases apart.
    ASSERT_EQ(loaded->config.scenes.size(), 2u);
    EXPECT_EQ(read_text(backup_), other);
    EXPECT_EQ(mode_of(backup_), 0600u);
    EXPECT_EQ(json::from_text<AppConfig>(read_text(file_)).value(), loaded->config);

    // Without a place for the backup the file is left as it is; the migrated settings come back anyway.
    fs::remove(backup_);
    // An empty directory takes the backup's place again, and the old file is put back so that the
    // same migration is due.
    fs::create_directories(backup_);
    write_text(file_, other);
    const auto kept = config::load_config();
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(kept->config, loaded->config);
    // Overwriting without a backup would lose the only copy of the old bytes, so not writing is
    // preferred. The load still succeeds, unlike one whose write of the settings file fails.
    EXPECT_EQ(read_text(file_), other);
}

TEST_F(SettingsTest, AFileThatDoesNotParseIsResetOnTheFirstLoadOnly) {
    write_text(file_, "{ not json");
    const auto first = config::load_config();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_FALSE(first->version_matches);
    EXPECT_EQ(read_text(backup_), "{ not json");
    EXPECT_EQ(read_text(file_), golden_default_config());

    // The flags are not reset, so this counts as a later load in a process that has already done
    // its reset.
    write_text(file_, "{\"scenes\": [,]}");
    const auto later = config::load_config();
    ASSERT_FALSE(later.ok());
    // rfind with position 0 only tests the start of the text, so the parser's own message after
    // the prefix is left open.
    EXPECT_EQ(later.error().rfind("Failed to parse config file: ", 0), 0u) << later.error();
    EXPECT_NE(later.error().find(" at line 1 column "), std::string::npos) << later.error();
    EXPECT_EQ(read_text(file_), "{\"scenes\": [,]}");
    // The second broken text is neither reset nor backed up; the backup still has the first one.
    EXPECT_EQ(read_text(backup_), "{ not json");
}

TEST_F(SettingsTest, InvalidJsonAfterAGoodFirstLoadIsAnErrorAndTouchesNothing) {
    write_text(file_, current_config("[]"));
    const auto first = config::load_config();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_TRUE(first->version_matches);

    write_text(file_, R"({"scenes": [], "scenes": []})");
    const auto later = config::load_config();
    ASSERT_FALSE(later.ok());
    // Column 23 is the closing quote of the second "scenes": the first key and its empty array
    // take up columns 2 to 13, and the repeated key runs from 16 to 23.
    EXPECT_EQ(later.error(), "Failed to parse config file: duplicate field `scenes` at line 1 column 23");
    EXPECT_EQ(read_text(file_), R"({"scenes": [], "scenes": []})");
    EXPECT_FALSE(fs::exists(backup_));

    // Another version, later in the process: loaded and migrated, not reset.
    write_text(file_, R"({"configVersion": 2, "optimizePromptSceneAdded": true, "scenes": [)" + std::string(kScene) +
                          "}]}");
    const auto other = config::load_config();
    ASSERT_TRUE(other.ok()) << other.error();
    EXPECT_FALSE(other->version_matches);
    // The version is reported as different but not raised to 3. No migration changes anything
    // here, so nothing is written and no backup is made.
    EXPECT_EQ(other->config.config_version, 2u);
    EXPECT_FALSE(fs::exists(backup_));
}

TEST_F(SettingsTest, ALegacyModelIdIsMigratedAndTheFileRewritten) {
    // Version and flag are current, so the legacy model id is the single reason to rewrite this
    // file.
    write_text(file_, current_config(
                          R"([{"id": "1", "name": "n", "shortcut": "k", "enabled": true, "promptType": "translate",)"
                          R"( "modelId": "whisper-large-v3-turbo-Q8_0"}])"));
    const auto loaded = config::load_config();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_TRUE(loaded->version_matches);
    const config::Scene& scene = loaded->config.scenes.at(0);
    EXPECT_EQ(scene.model, (config::ModelRef{"whisper-large-v3-turbo", "Q8_0"}));
    EXPECT_EQ(scene.model_id, std::nullopt);
    const std::string stored = read_text(file_);
    EXPECT_EQ(stored.find("\"modelId\": \"whisper-large-v3-turbo-Q8_0\""), std::string::npos);
    // The closing quote in the search text matters: it matches only if the quantization was split
    // off. The space after the colon belongs to the pretty layout.
    EXPECT_NE(stored.find("\"modelId\": \"whisper-large-v3-turbo\""), std::string::npos);
    EXPECT_EQ(mode_of(file_), 0600u);
}

TEST_F(SettingsTest, ADroppedLegacyIdAloneDoesNotRewriteTheFile) {
    const std::string text = current_config(
        R"([{"id": "1", "name": "n", "shortcut": "k", "enabled": true, "promptType": "translate",)"
        R"( "model": {"modelId": "kept"}, "modelId": "old-Q8_0"}])");
    write_text(file_, text);
    const auto loaded = config::load_config();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->config.scenes.at(0).model_id, std::nullopt);
    // The loaded scene has lost its legacy id while the file keeps it. The same drop simply
    // happens again on the next load, so it is not worth a write.
    EXPECT_EQ(read_text(file_), text);
}

TEST_F(SettingsTest, TheMigrationsRunOnLoad) {
    // The added-scene flag is missing and both scenes lack a prompt type, so three migrations have
    // work to do: prompt types, the language model choice and the new scene.
    write_text(file_, R"({"configVersion": 3, "scenes": [
        {"id": "1", "name": "翻译", "shortcut": "k", "enabled": true},
        {"id": "3", "name": "x", "shortcut": "j", "enabled": true}],
      "llmProviders": {"home": {"metaId": "ollama", "enabled": true, "baseUrl": "u", "defaultModel": "qwen"}}})");
    const auto loaded = config::load_config();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    const AppConfig& config = loaded->config;
    ASSERT_EQ(config.scenes.size(), 3u);
    // The first name has its own rule; "x" has none and falls back to lightPolish.
    EXPECT_EQ(config.scenes[0].prompt_type, "translate");
    EXPECT_EQ(config.scenes[1].prompt_type, "lightPolish");
    EXPECT_EQ(config.scenes[2].id, "4");  // "3" is taken
    EXPECT_EQ(config.global_model_config.llm.provider_id, "home");
    EXPECT_EQ(config.global_model_config.llm.model, "qwen");
    // Reading the file back gives the same config, so the combined result of the migrations was
    // stored and not just returned.
    EXPECT_EQ(json::from_text<AppConfig>(read_text(file_)).value(), config);
}

TEST_F(SettingsTest, ADeletedOptimizePromptSceneStaysDeleted) {
    AppServices services;
    const auto first = config::load_config();  // no file: the defaults
    ASSERT_TRUE(first.ok());
    // The save puts the defaults on disk with the current version, so the next load migrates them
    // and is not taken for a reset.
    ASSERT_TRUE(config::save_config_internal(first->config, services).ok());
    const auto migrated = config::load_config();
    ASSERT_TRUE(migrated.ok()) << migrated.error();
    ASSERT_EQ(migrated->config.scenes.size(), 3u);
    **services.settings->lock() = migrated->config;

    // The page sends the scenes without the new one, and without keys it does not know.
    AppConfig from_page = migrated->config;
    from_page.scenes.pop_back();
    // The page's copy has neither the scene nor the flag. The shared settings set above still have
    // the flag, and the save must carry it over, or the next load would see an optimizePrompt
    // scene that was never offered.
    from_page.optimize_prompt_scene_added.reset();
    ASSERT_TRUE(config::save_config(from_page, services).ok());
    // Loading twice also covers the rewrite: a flag that was lost in storage would bring the scene
    // back on one of these loads.
    for (int i = 0; i < 2; ++i) {
        const auto again = config::load_config();
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(again->config.scenes.size(), 2u);
    }
}

TEST_F(SettingsTest, ReadFailures) {
    // The byte 0xFF never occurs in valid UTF-8. The JSON around it is well formed, so only the
    // encoding can be the cause.
    write_text(file_, std::string("{\"scenes\": [], \"x\": \"\xFF\"}"));
    const auto not_utf8 = config::load_config();
    ASSERT_FALSE(not_utf8.ok());
    EXPECT_EQ(not_utf8.error(), "Failed to read config file: stream did not contain valid UTF-8");
    // A file that cannot be read must not count as checked. It is neither reset nor backed up, and
    // the next load can still do the full first check.
    EXPECT_FALSE(config::VERSION_CHECKED.load());

    fs::remove(file_);
    // A directory under the file's name makes the read fail even for a user with full rights,
    // where removing permissions might not.
    fs::create_directories(file_);
    const auto folder = config::load_config();
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), "Failed to read config file: Is a directory");
}

TEST_F(SettingsTest, SaveKeepsTheInMemoryModelFoldersWhenNoneAreSent) {
    AppServices services;
    (*services.settings->lock())->custom_asr_model_dirs = {"/mine"};
    // Counts the calls to show that cleanup runs once for each successful save_config.
    int cleanups = 0;
    services.cleanup_unused_models = [&]() -> utils::Result<bool> {
        ++cleanups;
        return true;
    };

    AppConfig incoming = AppConfig::defaults();
    // The sender may leave out the version; the save fills in 3, as the stored file shows. The
    // unsent folder list is treated the same way, with the in-memory value taking its place.
    incoming.config_version.reset();
    incoming.asr_idle_timeout_seconds = 60;
    ASSERT_TRUE(config::save_config(incoming, services).ok());
    const AppConfig stored = json::from_text<AppConfig>(read_text(file_)).value();
    EXPECT_EQ(stored.config_version, 3u);
    EXPECT_EQ(stored.custom_asr_model_dirs, std::vector<std::string>{"/mine"});
    EXPECT_EQ(stored.asr_idle_timeout_seconds, 60u);
    // The shared copy must equal what was stored, filled-in values included, and not the raw
    // incoming config.
    EXPECT_EQ(**services.settings->lock(), stored);
    EXPECT_EQ(cleanups, 1);
    EXPECT_EQ(mode_of(file_), 0600u);

    // A list that is not empty replaces the old one entirely; the folders are not merged.
    incoming.custom_asr_model_dirs = {"/other"};
    ASSERT_TRUE(config::save_config(incoming, services).ok());
    EXPECT_EQ((*services.settings->lock())->custom_asr_model_dirs, std::vector<std::string>{"/other"});
    EXPECT_EQ(json::from_text<AppConfig>(read_text(file_)).value().custom_asr_model_dirs,
              std::vector<std::string>{"/other"});
    EXPECT_EQ(cleanups, 2);
}

TEST_F(SettingsTest, SaveFailures) {
    // The model manager's lock fails after the file and the shared copy are stored.
    AppServices services;
    // Cleanup is the last step of a save, so its error reaches the caller although the new
    // settings are already in force, both in memory and on disk.
    services.cleanup_unused_models = []() -> utils::Result<bool> {
        return utils::fail("Failed to lock model manager: poisoned lock: another task failed inside");
    };
    AppConfig incoming = AppConfig::defaults();
    incoming.output_script = "zh-TW";
    const auto unlocked = config::save_config(incoming, services);
    ASSERT_FALSE(unlocked.ok());
    EXPECT_EQ(unlocked.error(), "Failed to lock model manager: poisoned lock: another task failed inside");
    EXPECT_EQ((*services.settings->lock())->output_script, "zh-TW");
    EXPECT_EQ(read_text(file_), json::to_pretty(incoming));

    // A poisoned settings lock stops the save before anything is written.
    const std::string stored = read_text(file_);
    // The exception has to leave the block while guard is alive: destroying the guard during
    // unwinding is what poisons the lock. The poison then stays for both calls below.
    try {
        auto guard = services.settings->lock();
        throw std::runtime_error("failed while holding the settings");
    } catch (const std::runtime_error&) {
    }
    // A different value is used so that a write that did happen would show in the file.
    incoming.output_script = "zh-HK";
    const auto poisoned = config::save_config(incoming, services);
    ASSERT_FALSE(poisoned.ok());
    EXPECT_EQ(poisoned.error(), "Failed to lock config: poisoned lock: another task failed inside");
    const auto poisoned_internal = config::save_config_internal(incoming, services);
    ASSERT_FALSE(poisoned_internal.ok());
    EXPECT_EQ(poisoned_internal.error(), "Failed to lock config: poisoned lock: another task failed inside");
    EXPECT_EQ(read_text(file_), stored);
}

// A write cut short (here by the file-size limit) is what a crash mid-save leaves.
TEST_F(SettingsTest, AWriteThatFailsLeavesTheOldFileWhole) {
    // The first save runs without a limit and leaves a complete file, the one that has to survive.
    AppServices services;
    AppConfig first = AppConfig::defaults();
    ASSERT_TRUE(config::save_config_internal(first, services).ok());
    const std::string before = read_text(file_);

    AppConfig second = AppConfig::defaults();
    // A folder name of 4096 characters pushes the new text well past the 1024 bytes allowed, so
    // the write is certain to be cut short.
    second.custom_asr_model_dirs = {std::string(4096, 'x')};
    const auto saved = with_file_size_limit(1024, [&] { return config::save_config_internal(second, services); });
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "Failed to write config file: File too large");
    EXPECT_EQ(read_text(file_), before);
    // The shared copy is replaced only once the file has been written, so memory and disk still
    // agree after the failure.
    EXPECT_EQ(**services.settings->lock(), first);
    // No temporary file is left behind.
    std::vector<std::string> names;
    // The whole folder is listed, so a leftover is found whatever name a temporary file might
    // have.
    for (const auto& entry : fs::directory_iterator(user_data_)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"config.json"});
    // The next start reads the old settings, not a reset.
    const auto loaded = config::load_config();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    // A truncated file would not parse and would have caused a reset, which reports a mismatch.
    EXPECT_TRUE(loaded->version_matches);
}

TEST_F(SettingsTest, WritesOfALoadThatFailKeepTheOldFile) {
    // The reset: the backup is made but the defaults cannot be written. The error is returned, the file stays
    // whole and is not reset again.
    const std::string old = R"({"configVersion": 2, "scenes": [], "customAsrModelDirs": ["/d"]})";
    write_text(file_, old);
    // The limit separates the two writes: the old text is far below 1024 bytes, so its backup
    // succeeds, while the default settings are larger and fail.
    const auto reset = with_file_size_limit(1024, [] { return config::load_config(); });
    ASSERT_FALSE(reset.ok());
    EXPECT_EQ(reset.error(), "Failed to write config file: File too large");
    EXPECT_EQ(read_text(file_), old);
    EXPECT_EQ(read_text(backup_), old);
    // Both flags are set although the defaults never reached the disk. That is what keeps the
    // following load from making a second reset.
    EXPECT_TRUE(config::VERSION_CHECKED.load());
    EXPECT_TRUE(config::CONFIG_RESET_OCCURRED.load());
    const auto later = config::load_config();
    ASSERT_TRUE(later.ok()) << later.error();
    EXPECT_FALSE(later->version_matches);
    // The one folder comes from the old file, so its settings are migrated and used here, not
    // replaced by the defaults.
    EXPECT_EQ(later->config.custom_asr_model_dirs.size(), 1u);

    // A migration rewrite: the migrated settings are not returned.
    const std::string current = current_config(
        R"([{"id": "1", "name": "n", "shortcut": "k", "enabled": true, "modelId": "m-Q8_0", "customPrompt": ")" +
        std::string(2048, 'y') + R"("}])");
    write_text(file_, current);
    // The file itself was written before the limit applied, and reading is not limited, so the
    // rewrite is what fails.
    const auto migrated = with_file_size_limit(1024, [] { return config::load_config(); });
    ASSERT_FALSE(migrated.ok());
    EXPECT_EQ(migrated.error(), "Failed to write config file: File too large");
    EXPECT_EQ(read_text(file_), current);
}

TEST_F(SettingsTest, TheLoadResultAndTheModelStoragePath) {
    const auto loaded = config::load_config();
    ASSERT_TRUE(loaded.ok());
    const std::string compact = json::to_compact(*loaded);
    EXPECT_EQ(compact.rfind(R"({"config":{"configVersion":3,)", 0), 0u);
    // The expected ending is exactly 24 characters long, which is where the number in substr comes
    // from. Change both together, or the comparison breaks.
    EXPECT_EQ(compact.substr(compact.size() - 24), R"(},"versionMatches":true})");

    const auto models = config::get_model_storage_path();
    ASSERT_TRUE(models.ok()) << models.error();
    EXPECT_EQ(*models, (user_data_ / "models").string());
    // Loading without a file writes nothing, so the folder exists because asking for the path
    // creates it.
    EXPECT_TRUE(fs::is_directory(user_data_ / "models"));
}

}  // namespace
