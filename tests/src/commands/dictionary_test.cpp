// The dictionary commands through the dispatcher, on the shared settings and
// config.json under a temporary HOME.
#include "commands/dictionary.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "json/write.h"
#include "src/dispatcher/harness.h"
#include "support/gguf_writer.h"
#include "support/poison.h"
#include "support/scoped_env.h"
#include "utils/file.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kFresh = R"({"enabled":false,"entries":[],"threshold":0.13,"rawText":null})";

class DictionaryCommandsTest : public ::testing::Test {
protected:
    std::string answer(const std::string& name, const std::string& payload = "{}") {
        return app.answer_text(name, payload);
    }

    // userDictionary of config.json as compact JSON.
    std::string stored() {
        auto text = utils::read_file(config_json_);
        if (!text) return "(unreadable: " + text.error() + ")";
        auto value = json::parse(*text);
        if (!value || !value->is_object()) return "(not an object)";
        for (const json::Member& member : value->as_object()) {
            if (member.key == "userDictionary") return json::write_compact(member.value);
        }
        return "(no userDictionary)";
    }

    struct stat file_info() {
        struct stat info{};
        ::stat(config_json_.c_str(), &info);
        return info;
    }

    fs::path home_ = fs::path(test_support::temp_dir()) / "home";
    test_support::ScopedEnv xdg_{"XDG_CONFIG_HOME", nullptr};
    test_support::ScopedEnv env_home_{"HOME", home_.c_str()};
    fs::path user_data_ = home_ / ".config" / "tiloma" / "User Data";
    fs::path config_json_ = user_data_ / "config.json";
    test_support::DispatchHarness app;
};

TEST_F(DictionaryCommandsTest, EditsTheSharedDictionaryAndWritesConfigJson) {
    struct Step {
        const char* command;
        const char* payload;
        const char* answer;
        const char* stored;  // the dictionary afterwards, in memory and in config.json; null: file not rewritten
    };
    const Step steps[] = {
        {"get_user_dictionary", "{}", kFresh, nullptr},
        {"add_dictionary_entry", R"({"entry":{"word":"Kafka"}})", "null",
         R"({"enabled":false,"entries":[{"word":"Kafka","aliases":[]}],"threshold":0.13,"rawText":null})"},
        {"add_dictionary_entry", R"({"entry":{"word":"kafka","aliases":["卡夫卡"]}})", "null",
         R"({"enabled":false,"entries":[{"word":"Kafka","aliases":[]},{"word":"kafka","aliases":["卡夫卡"]}],)"
         R"("threshold":0.13,"rawText":null})"},
        {"add_dictionary_entry", R"({"entry":{"word":"Kafka","aliases":["x"]}})", "error: Entry 'Kafka' already exists",
         nullptr},
        {"save_user_dictionary",
         R"({"dictionary":{"enabled":true,"entries":[{"word":"Rust"},{"word":"Go","aliases":["golang"]},)"
         R"j({"word":"Rust","aliases":["rs"]}],"rawText":"Rust\nGo (golang)\nRust (rs)"}})j",
         "null",
         R"({"enabled":true,"entries":[{"word":"Rust","aliases":[]},{"word":"Go","aliases":["golang"]},)"
         R"j({"word":"Rust","aliases":["rs"]}],"threshold":0.13,"rawText":"Rust\nGo (golang)\nRust (rs)"})j"},
        // Both entries of the shared word go; enabled and the raw text stay.
        {"remove_dictionary_entry", R"({"word":"Rust"})", "null",
         R"({"enabled":true,"entries":[{"word":"Go","aliases":["golang"]}],"threshold":0.13,)"
         R"j("rawText":"Rust\nGo (golang)\nRust (rs)"})j"},
        {"remove_dictionary_entry", R"({"word":"Rust"})", "error: Entry 'Rust' not found", nullptr},
        {"add_dictionary_entry", R"({"entry":["Zig"]})", "null",
         R"({"enabled":true,"entries":[{"word":"Go","aliases":["golang"]},{"word":"Zig","aliases":[]}],)"
         R"j("threshold":0.13,"rawText":"Rust\nGo (golang)\nRust (rs)"})j"},
        {"save_user_dictionary", R"({"dictionary":[true]})", "null",
         R"({"enabled":true,"entries":[],"threshold":0.13,"rawText":null})"},
        {"add_dictionary_entry", R"({"entry":{"aliases":[]}})",
         "error: invalid args `entry` for command `add_dictionary_entry`: missing field `word`", nullptr},
        {"save_user_dictionary", R"({"dictionary":{"enabled":true,"enabled":false}})",
         "error: invalid args `dictionary` for command `save_user_dictionary`: duplicate field `enabled`", nullptr},
        {"remove_dictionary_entry", "{}",
         "error: invalid args `word` for command `remove_dictionary_entry`: command remove_dictionary_entry missing "
         "required key word",
         nullptr},
    };
    std::string last = kFresh;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.command) + " " + step.payload);
        const struct stat before = file_info();
        EXPECT_EQ(answer(step.command, step.payload), step.answer);
        const struct stat after = file_info();
        if (step.stored != nullptr) {
            last = step.stored;
            EXPECT_NE(after.st_ino, before.st_ino) << "config.json not rewritten";
            EXPECT_EQ(after.st_mode & 0777, 0600u);
            EXPECT_EQ(stored(), last);
        } else {
            EXPECT_EQ(after.st_ino, before.st_ino) << "config.json rewritten";
        }
        EXPECT_EQ(answer("get_user_dictionary"), last);
    }
    const std::string text = *utils::read_file(config_json_);
    EXPECT_NE(text.find(R"(    "threshold": 0.13,
    "rawText": null
)"), std::string::npos) << text;
}

TEST_F(DictionaryCommandsTest, APoisonedSettingsLockFailsEveryCommand) {
    test_support::poison(*app.services.settings);
    const char* calls[][2] = {
        {"get_user_dictionary", "{}"},
        {"add_dictionary_entry", R"({"entry":{"word":"w"}})"},
        {"save_user_dictionary", R"({"dictionary":{}})"},
        {"remove_dictionary_entry", R"({"word":"w"})"},
    };
    for (const auto& call : calls) {
        EXPECT_EQ(answer(call[0], call[1]), "error: Failed to lock config: poisoned lock: another task failed inside")
            << call[0];
    }
    EXPECT_FALSE(fs::exists(config_json_));
}

// A failed write leaves the dictionary in memory as it was.
TEST_F(DictionaryCommandsTest, AFailedWriteChangesNothing) {
    ASSERT_EQ(answer("add_dictionary_entry", R"({"entry":{"word":"Kafka"}})"), "null");
    const std::string before = answer("get_user_dictionary");
    fs::remove(config_json_);
    fs::create_directories(config_json_);  // config.json is a folder now
    const char* calls[][2] = {
        {"add_dictionary_entry", R"({"entry":{"word":"Rust"}})"},
        {"save_user_dictionary", R"({"dictionary":[true]})"},
        {"remove_dictionary_entry", R"({"word":"Kafka"})"},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call[0]);
        EXPECT_EQ(answer(call[0], call[1]), "error: Failed to write config: Is a directory");
        EXPECT_EQ(answer("get_user_dictionary"), before);
        EXPECT_TRUE(fs::is_directory(config_json_));
        EXPECT_TRUE(fs::is_empty(config_json_));
    }

    // Without a User Data folder the folder's own error comes back.
    fs::remove_all(home_ / ".config" / "tiloma");
    std::ofstream(home_ / ".config" / "tiloma") << "x";
    EXPECT_EQ(answer("add_dictionary_entry", R"({"entry":{"word":"Rust"}})"), "error: 创建目录失败: Not a directory");
    EXPECT_EQ(answer("get_user_dictionary"), before);
}

}  // namespace
