/*
 * Runs the log-level, page-logging and folder commands against a real config.json below a
 * temporary XDG_CONFIG_HOME. A level can live in three places: the process-wide FILE_LOG_LEVEL,
 * the settings held in AppServices and the text on disk, and the tests compare them after each
 * kind of outcome. set_log_level moves the process-wide level before it touches folder, file or
 * settings lock, so those failures leave the new level in force while the file keeps its text. A
 * text that names no level is refused before anything changes. The folder commands create their
 * folder on demand and hand it to a ProcessRunner, which is replaced here by one that records its
 * calls.
 */
#include "commands/log_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/settings.h"
#include "logging/log_settings.h"
#include "services/config_save.h"
#include "support/file_log_level.h"
#include "support/gguf_writer.h"
#include "support/poison.h"
#include "support/recording_runner.h"
#include "support/scoped_env.h"
#include "support/spdlog_capture.h"
#include "utils/file.h"

namespace fs = std::filesystem;
using log_settings::FILE_LOG_LEVEL;
using log_settings::LogLevel;

namespace {

class LogSettingsTest : public ::testing::Test {
protected:
    // Every test starts from the default level; the level before it is put back after it.
    LogSettingsTest() { FILE_LOG_LEVEL.store(LogLevel::Info); }

    // Replaces the whole file. The stream is a temporary that closes at the end of its statement,
    // so the text is on disk before the command under test reads it.
    void write_config(const std::string& text) {
        fs::create_directories(user_data_);
        std::ofstream(config_file_, std::ios::binary) << text;
    }
    // A failed read comes back as the error text in angle brackets, so a comparison fails with the
    // reason visible instead of dereferencing an empty result.
    std::string config_text() const {
        auto text = utils::read_file(config_file_);
        return text ? *text : "<" + text.error() + ">";
    }

    // Declared first, so it is built before the constructor body stores Info and destroyed after
    // the other members.
    test_support::FileLogLevelGuard restore_level_;
    fs::path root_ = test_support::temp_dir();
    // Members are initialised in declaration order: root_ has to exist before this line, and the
    // paths below build on it in turn.
    test_support::ScopedEnv env_{"XDG_CONFIG_HOME", (root_ / "config").c_str()};
    fs::path user_data_ = root_ / "config" / "tiloma" / "User Data";
    fs::path config_file_ = user_data_ / "config.json";
    config::AppServices services_;
};

// One input appears in three spellings: "WARN" is matched without regard to case and stored
// exactly as typed, the getter answers the lower-case name "warn", and the log line says "Warn".
TEST_F(LogSettingsTest, SetStoresTheTextAsGivenAndGetAnswersTheName) {
    EXPECT_EQ(log_settings::get_log_level(), "info");
    write_config(R"({"logLevel": "info", "scenes": []})");
    test_support::CapturedLogger lines("log_settings");
    ASSERT_TRUE(log_settings::set_log_level(services_, "WARN"));
    EXPECT_EQ(FILE_LOG_LEVEL.load(), LogLevel::Warn);
    EXPECT_EQ(log_settings::get_log_level(), "warn");
    EXPECT_TRUE(lines.has(spdlog::level::info, "[set_log_level] Log level changed to: Warn"));
    // The compact input comes back indented by two spaces and without a newline at the end.
    EXPECT_EQ(config_text(), "{\n  \"logLevel\": \"WARN\",\n  \"scenes\": []\n}");
    EXPECT_EQ((*services_.settings->lock())->log_level, "WARN");
}

TEST_F(LogSettingsTest, RefusesTextsThatNameNoLevel) {
    const std::string stored = R"({"logLevel": "debug"})";
    write_config(stored);
    // Error differs from both the default Info and the stored "debug", so the check below can tell
    // an untouched level from one that was reset or read from the file.
    FILE_LOG_LEVEL.store(LogLevel::Error);
    // The leading space shows that the text is not trimmed. The empty text is refused as well, and
    // its message ends right after the colon and space.
    for (const char* text : {" warn", "verbose", ""}) {
        const auto set = log_settings::set_log_level(services_, text);
        ASSERT_FALSE(set);
        EXPECT_EQ(set.error(), std::string("Invalid log level: ") + text);
        EXPECT_EQ(FILE_LOG_LEVEL.load(), LogLevel::Error);
        EXPECT_EQ(config_text(), stored);
        // The settings in memory still hold the default, not the "debug" in the file: a refused
        // call does not load the file into them.
        EXPECT_EQ((*services_.settings->lock())->log_level, config::AppConfig().log_level);
    }
}

// The file is rewritten as generic JSON, not through the known settings fields, so unknown keys
// survive. Keys are sorted at every depth, array order stays, "é" is written unescaped, and of the
// two "dup" entries the last value, 2, remains.
TEST_F(LogSettingsTest, KeepsEveryOtherKeyAndSortsThem) {
    write_config(R"({"zeta": 1.5, "logLevel": "info", "unknownKey": {"b": [true, {"y": null, "x": "é"}], "a": -3},)"
                 R"( "configVersion": 3, "dup": 1, "dup": 2})");
    ASSERT_TRUE(log_settings::set_log_level(services_, "Debug"));
    EXPECT_EQ(config_text(),
              "{\n"
              "  \"configVersion\": 3,\n"
              "  \"dup\": 2,\n"
              "  \"logLevel\": \"Debug\",\n"
              "  \"unknownKey\": {\n"
              "    \"a\": -3,\n"
              "    \"b\": [\n"
              "      true,\n"
              "      {\n"
              "        \"x\": \"é\",\n"
              "        \"y\": null\n"
              "      }\n"
              "    ]\n"
              "  },\n"
              "  \"zeta\": 1.5\n"
              "}");
    // write_config creates the file with ordinary stream permissions, so mode 0600 has to come
    // from the save itself.
    EXPECT_EQ(fs::status(config_file_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// A missing file is no failure: the level and the settings in memory both change, and the call
// succeeds without writing.
TEST_F(LogSettingsTest, WithoutConfigJsonCreatesNone) {
    ASSERT_TRUE(log_settings::set_log_level(services_, "error"));
    EXPECT_EQ(log_settings::get_log_level(), "error");
    EXPECT_FALSE(fs::exists(config_file_));
    EXPECT_EQ((*services_.settings->lock())->log_level, "error");
}

TEST_F(LogSettingsTest, LeavesAConfigThatIsNotAnObjectUntouched) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The column tells how far the parser got. "[1, 2]" and "\"text\"" are six characters long and
    // parse completely, so their wrong type is reported at column 6. "not json" fails at column 2,
    // where "no" can no longer become "null". The byte FF never occurs in UTF-8, so that text is
    // refused before its syntax matters.
    const Case cases[] = {
        {"[1, 2]", "Failed to read config: invalid type: sequence, expected a JSON object at line 1 column 6"},
        {"\"text\"", "Failed to read config: invalid type: string \"text\", expected a JSON object at line 1 column 6"},
        {"not json",
         "Failed to read config: syntax error while parsing value - invalid literal; last read: 'no' at line 1 column 2"},
        {"{\"a\": \"\xFF\"}", "Failed to read config: stream did not contain valid UTF-8"},
        {"",
         "Failed to read config: syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
         "literal at line 1 column 0"},
    };
    for (const Case& c : cases) {
        write_config(c.text);
        const auto set = log_settings::set_log_level(services_, "trace");
        ASSERT_FALSE(set);
        EXPECT_EQ(set.error(), c.error);
        EXPECT_EQ(config_text(), c.text);
        EXPECT_EQ(FILE_LOG_LEVEL.load(), LogLevel::Trace);
        // The failed call has already moved the level to Trace. Without this reset the check above
        // would pass in later rounds even if the call no longer set it.
        FILE_LOG_LEVEL.store(LogLevel::Info);
    }
}

TEST_F(LogSettingsTest, OtherFailures) {
    // config.json is a folder: unreadable.
    fs::create_directories(config_file_);
    auto unreadable = log_settings::set_log_level(services_, "warn");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "Failed to read config: Is a directory");
    EXPECT_EQ(FILE_LOG_LEVEL.load(), LogLevel::Warn);
    // The folder is empty, so remove succeeds and frees the name for the regular file written
    // below.
    fs::remove(config_file_);

    // The file is readable this time, so the call gets as far as the settings lock and fails
    // there, before any write: "{}" stays as it was.
    test_support::poison(*services_.settings);
    write_config("{}");
    auto poisoned = log_settings::set_log_level(services_, "debug");
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(poisoned.error(), "Failed to lock config: poisoned lock: another task failed inside");
    EXPECT_EQ(FILE_LOG_LEVEL.load(), LogLevel::Debug);
    EXPECT_EQ(config_text(), "{}");
}

TEST_F(LogSettingsTest, NoUserDataFolder) {
    std::ofstream(root_ / "file") << "x";
    // Hides the fixture's value until the test ends. The path is a regular file, so no folder can
    // be created beneath it.
    test_support::ScopedEnv blocked("XDG_CONFIG_HOME", (root_ / "file").c_str());
    const auto set = log_settings::set_log_level(services_, "warn");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), "创建目录失败: Not a directory");
    EXPECT_EQ(FILE_LOG_LEVEL.load(), LogLevel::Warn);
    EXPECT_FALSE(log_settings::get_log_dir_path());
    test_support::RecordingRunner runner;
    EXPECT_EQ(log_settings::open_models_dir(runner).error(), "创建目录失败: Not a directory");
    // Creating the folder comes before starting the opener, so nothing was launched.
    EXPECT_TRUE(runner.calls.empty());
}

TEST_F(LogSettingsTest, ASaveFromThePagesKeepsTheLevel) {
    // Creates config.json first, because set_log_level only rewrites a file that already exists.
    ASSERT_TRUE(config::save_config_internal(config::AppConfig::defaults(), services_));
    ASSERT_TRUE(log_settings::set_log_level(services_, "error"));

    // The pages never send logLevel.
    config::AppConfig from_page = config::AppConfig::defaults();
    // An absent level means "keep the stored one", not "clear it": the "error" set above has to
    // survive the save.
    from_page.log_level.reset();
    from_page.output_script = "zh-TW";
    ASSERT_TRUE(config::save_config(from_page, services_));
    const auto loaded = config::load_config();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->config.log_level, "error");
    EXPECT_EQ(loaded->config.output_script, "zh-TW");

    // A level the caller does send is stored.
    from_page.log_level = "debug";
    ASSERT_TRUE(config::save_config(from_page, services_));
    EXPECT_EQ(config::load_config()->config.log_level, "debug");
}

// The braces in the message show that page text is logged as data and never treated as a format
// string.
TEST_F(LogSettingsTest, PageLines) {
    struct Case {
        const char* level;
        spdlog::level::level_enum logged_at;
        const char* text;
    };
    // Unlike set_log_level, this match is case-sensitive: "Warn" counts as unknown. Unknown names
    // are logged at info with the given name in brackets, so the line is kept and the name stays
    // visible, even when it is empty.
    const Case cases[] = {
        {"warn", spdlog::level::warn, "page says {}"},
        {"trace", spdlog::level::trace, "page says {}"},
        {"error", spdlog::level::err, "page says {}"},
        {"Warn", spdlog::level::info, "[Warn] page says {}"},
        {"fatal", spdlog::level::info, "[fatal] page says {}"},
        {"", spdlog::level::info, "[] page says {}"},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so the comparison sees that case's line alone.
        test_support::CapturedLogger lines("log_settings");
        log_settings::log_from_frontend(c.level, "page says {}");
        EXPECT_EQ(lines.lines(), (std::vector<test_support::LoggedLine>{{c.logged_at, c.text}})) << c.level;
    }
}

// Both folders follow the same rules, so one table of function pointers drives the same steps for
// each.
TEST_F(LogSettingsTest, Folders) {
    struct Case {
        utils::Result<void> (*open)(process::ProcessRunner&);
        utils::Result<std::string> (*path)();
        const char* folder;
        const char* failure;
    };
    const Case cases[] = {
        {&log_settings::open_log_dir, &log_settings::get_log_dir_path, "logs", "Failed to open log directory: "},
        {&log_settings::open_models_dir, &log_settings::get_models_dir_path, "models",
         "Failed to open models directory: "},
    };
    for (const Case& c : cases) {
        const fs::path folder = user_data_ / c.folder;
        const auto path = c.path();
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(*path, folder.string());
        EXPECT_TRUE(fs::is_directory(folder));
        // Removed again to show that opening recreates the folder by itself, without a path
        // request before it.
        fs::remove(folder);

        test_support::RecordingRunner runner;
        ASSERT_TRUE(c.open(runner));
        EXPECT_EQ(runner.calls, (std::vector<std::vector<std::string>>{{"xdg-open", folder.string()}}));
        EXPECT_TRUE(fs::is_directory(folder));

        // From here the runner refuses to start anything. The command puts its own prefix before
        // the runner's text, and the prefix differs between the two folders.
        runner.failure = "No such file or directory";
        const auto failed = c.open(runner);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), std::string(c.failure) + "No such file or directory");
    }
}

TEST_F(LogSettingsTest, ArgumentRecords) {
    const auto args = json::from_text<log_settings::LogFromFrontendArgs>(R"({"level": "warn", "message": "m"})");
    ASSERT_TRUE(args) << args.error();
    EXPECT_EQ(args->level, "warn");
    EXPECT_EQ(args->message, "m");
    // A missing level is a parse error, not an empty text passed on to the command.
    EXPECT_FALSE(json::from_text<log_settings::SetLogLevelArgs>("{}"));
}

}  // namespace
