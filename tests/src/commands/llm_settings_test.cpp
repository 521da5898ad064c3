// The language-model settings commands through the dispatcher, on the shared
// settings and config.json under a temporary HOME.
#include "commands/llm_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "json/write.h"
#include "src/dispatcher/harness.h"
#include "support/gguf_writer.h"
#include "support/poison.h"
#include "support/scoped_env.h"
#include "utils/file.h"

namespace fs = std::filesystem;

namespace {

// Saved under the id "openai" although its metaId says "ollama", which shows which of the two
// decides the row. It is written in the member order and compact form of the answers, so one
// string serves as payload and as expected result.
constexpr const char* kOpenAiAsOllama =
    R"({"metaId":"ollama","enabled":true,"baseUrl":"http://h/v1","apiKey":"sk","defaultModel":null,)"
    R"("contextLimit":null,"maxTokens":null,"keepAlive":"5m"})";
// Also in the exact form of the answer. It includes an empty preset and a map with two entries,
// both of which must come back unchanged.
constexpr const char* kPresets =
    R"({"lightPolish":"l","translate":"t","optimizePrompt":"","professionalPolish":"p","meetingSecretary":"m",)"
    R"("customPresets":{"a":"A","b":"B"}})";

// Builds a profile in the member order the commands answer with, so it can be compared as text. A
// null provider_id becomes a bare JSON null: profile("p2", "s2", nullptr, "m2") contains
// "providerId":null. Arguments are inserted without escaping, so they must not contain quotes or
// backslashes. The temperature of 0.5 is exact in binary and prints back the same.
std::string profile(const char* id, const char* scene, const char* provider_id, const char* model) {
    const std::string provider = provider_id ? std::string("\"") + provider_id + "\"" : "null";
    return std::string(R"({"id":")") + id + R"(","sceneId":")" + scene + R"(","enabled":true,"providerId":)" +
           provider + R"(,"model":")" + model +
           R"(","userPromptType":"","userPromptCustom":"","maxTokens":512,"temperature":0.5})";
}

class LlmSettingsTest : public ::testing::Test {
protected:
    // Failures come back as text starting with "error: ", so one string comparison covers both
    // outcomes.
    std::string answer(const std::string& name, const std::string& payload = "{}") {
        return app.answer_text(name, payload);
    }

    // A member of config.json as compact JSON, "(absent)" when missing.
    std::string stored(const std::string& key) {
        // Reads the file anew on each call, so it shows what was really written and not what the
        // settings hold in memory. Problems are returned as text in parentheses, which makes a
        // failed comparison explain itself.
        auto text = utils::read_file(config_json_);
        if (!text) return "(unreadable: " + text.error() + ")";
        auto value = json::parse(*text);
        if (!value || !value->is_object()) return "(not an object)";
        for (const json::Member& member : value->as_object()) {
            if (member.key == key) return json::write_compact(member.value);
        }
        // Kept apart from "null", which would mean that the member is there with a null value.
        return "(absent)";
    }

    struct stat file_info() {
        // Zeroed so that a file that does not exist yet reports inode 0, which differs from that
        // of the first file written.
        struct stat info{};
        ::stat(config_json_.c_str(), &info);
        return info;
    }

    // Each row's id and its instance (compact JSON).
    std::vector<std::pair<std::string, std::string>> provider_rows() {
        std::vector<std::pair<std::string, std::string>> rows;
        const auto listed = app.call("get_provider_list");
        // A failed command turns into a single "error" row, so the size checks of the callers fail
        // with the message at hand.
        if (!listed) return {{"error", listed.error()}};
        for (const json::Value& row : listed->as_array()) {
            const auto& members = row.as_object();
            // Goes by position: the first member of a row is the provider's description, whose own
            // first member is the id, and the second is the instance. Reordering these members in
            // the JSON would break this helper.
            rows.emplace_back(members[0].value.as_object()[0].value.as_string(),
                              json::write_compact(members[1].value));
        }
        return rows;
    }

    // Members are built in the order declared, so HOME already points into the temporary folder
    // when the harness starts. On teardown the harness goes first, while the environment is still
    // in place.
    fs::path home_ = fs::path(test_support::temp_dir()) / "home";
    // With this variable out of the way, the configuration folder is found through HOME, as
    // config_json_ expects.
    test_support::ScopedEnv xdg_{"XDG_CONFIG_HOME", nullptr};
    test_support::ScopedEnv env_home_{"HOME", home_.c_str()};
    fs::path config_json_ = home_ / ".config" / "tiloma" / "User Data" / "config.json";
    test_support::DispatchHarness app;
};

TEST_F(LlmSettingsTest, TheProviderListPairsRowsWithTheInstancesStoredUnderTheirIds) {
    const auto fresh = provider_rows();
    // The rows come from a fixed list in a fixed order, present even when nothing has been stored.
    ASSERT_EQ(fresh.size(), 15u);
    const std::vector<std::string> ids = {"tiloma", "ollama",  "openai", "deepseek",   "gemini",
                                          "glm",    "minimax", "kimi",   "qwen",       "claude",
                                          "groq",   "openrouter", "cerebras", "yi", "custom"};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(fresh[i].first, ids[i]);
        EXPECT_EQ(fresh[i].second, "null") << ids[i];
    }
    const auto listed = app.call("get_provider_list");
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(json::write_compact(listed->as_array()[1].as_object()[0].value),
              R"({"id":"ollama","label":"Ollama","icon":"🦙","baseUrl":"http://127.0.0.1:11434/v1",)"
              R"("allowBaseUrlEdit":true,"requiresApiKey":false,"authType":"none","popular":true,)"
              R"("description":"Local LLM, no API key required, supports many open-source models"})");

    // Stored as given under the map key, whatever the instance's metaId says.
    EXPECT_EQ(answer("save_provider_config", std::string(R"({"providerId":"openai","instance":)") + kOpenAiAsOllama + "}"),
              kOpenAiAsOllama);
    // Members left out of the payload are filled in: null for the optional ones and "5m" for
    // keepAlive. The id "custom-2" has no row of its own.
    EXPECT_EQ(answer("save_provider_config",
                     R"({"providerId":"custom-2","instance":{"metaId":"custom","enabled":false,"baseUrl":"x"}})"),
              R"({"metaId":"custom","enabled":false,"baseUrl":"x","apiKey":null,"defaultModel":null,)"
              R"("contextLimit":null,"maxTokens":null,"keepAlive":"5m"})");
    const auto rows = provider_rows();
    // Still 15 rows: "custom-2" is stored but not listed. The "custom" and "ollama" rows stay null
    // although stored instances name them as metaId, because only the map key is matched.
    ASSERT_EQ(rows.size(), 15u);
    for (const auto& [id, instance] : rows) EXPECT_EQ(instance, id == "openai" ? kOpenAiAsOllama : "null") << id;
    EXPECT_EQ(stored("llmProviders"), std::string(R"({"openai":)") + kOpenAiAsOllama +
                                          R"(,"custom-2":{"metaId":"custom","enabled":false,"baseUrl":"x",)"
                                          R"("apiKey":null,"defaultModel":null,"contextLimit":null,"maxTokens":null,)"
                                          R"("keepAlive":"5m"}})");
}

// Checks answer, file and permissions after each save. The steps build on one another, so their
// order matters: the second profile is appended to the first, and the last step replaces the
// first.
TEST_F(LlmSettingsTest, EverySaveWritesConfigJsonOwnerOnly) {
    struct Step {
        const char* command;
        std::string payload;
        std::string answer;
        const char* key;     // the member of config.json that changed
        std::string stored;  // its value afterwards
    };
    const std::string p1 = profile("p1", "s1", "openai", "gpt-4o");
    const std::string p2 = profile("p2", "s2", nullptr, "m2");
    const std::string p1_again = profile("other-id", "s1", "ollama", "qwen");
    // An empty provider map is left out of the file altogether, hence "(absent)" both before the
    // first save and after the only provider is deleted.
    const Step steps[] = {
        // Deleting an id that is not stored still writes the file.
        {"delete_provider_config", R"({"providerId":"nothing"})", "null", "llmProviders", "(absent)"},
        {"save_provider_config", std::string(R"({"providerId":"openai","instance":)") + kOpenAiAsOllama + "}",
         kOpenAiAsOllama, "llmProviders", std::string(R"({"openai":)") + kOpenAiAsOllama + "}"},
        {"delete_provider_config", R"({"providerId":"openai"})", "null", "llmProviders", "(absent)"},
        {"save_llm_prompt_presets", std::string(R"({"presets":)") + kPresets + "}", kPresets, "llmPromptPresets",
         kPresets},
        {"save_llm_profile", R"({"profile":)" + p1 + "}", p1, "llmProfiles", "[" + p1 + "]"},
        {"save_llm_profile", R"({"profile":)" + p2 + "}", p2, "llmProfiles", "[" + p1 + "," + p2 + "]"},
        // The same scene again: replaced in place, whatever its id.
        {"save_llm_profile", R"({"profile":)" + p1_again + "}", p1_again, "llmProfiles",
         "[" + p1_again + "," + p2 + "]"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.command) + " " + step.payload);
        const struct stat before = file_info();
        EXPECT_EQ(answer(step.command, step.payload), step.answer);
        const struct stat after = file_info();
        // A changed inode number shows that a new file took the place of the old one, where
        // writing into the existing file would have kept the number.
        EXPECT_NE(after.st_ino, before.st_ino) << "config.json not replaced";
        // The mask strips the file type bits and leaves the permissions, here read and write for
        // the owner alone.
        EXPECT_EQ(after.st_mode & 0777, 0600u);
        EXPECT_EQ(stored(step.key), step.stored);
    }
    EXPECT_EQ(answer("get_llm_prompt_presets"), kPresets);
    // Profiles are found by scene, so this gives the one whose id is "other-id".
    EXPECT_EQ(answer("get_llm_profile", R"({"sceneId":"s1"})"), p1_again);
    EXPECT_EQ(answer("get_llm_profile", R"({"sceneId":"s2"})"), p2);
    // Scene ids are compared with case.
    EXPECT_EQ(answer("get_llm_profile", R"({"sceneId":"S1"})"), "null");
}

TEST_F(LlmSettingsTest, ReadsBeforeAnySaveAndTheFirstOfTwoProfiles) {
    EXPECT_EQ(answer("get_llm_prompt_presets"), "null");
    EXPECT_EQ(answer("get_llm_profile", R"({"sceneId":"s1"})"), "null");
    // Reading falls back to defaults without creating the file.
    EXPECT_FALSE(fs::exists(config_json_));

    // Two profiles of one scene (a whole-record save can store them): the
    // first is read and replaced.
    {
        // Set directly in memory, because save_llm_profile replaces by scene and so could not
        // produce two profiles for one. The enclosing block releases the lock before the commands
        // below need it.
        auto settings = app.services.settings->lock();
        auto first = json::from_text<llm::config::LlmProfile>(profile("a", "s1", nullptr, "first"));
        auto second = json::from_text<llm::config::LlmProfile>(profile("b", "s1", nullptr, "second"));
        (*settings)->llm_profiles = {*first, *second};
    }
    EXPECT_EQ(answer("get_llm_profile", R"({"sceneId":"s1"})"), profile("a", "s1", nullptr, "first"));
    const std::string replacement = profile("c", "s1", "kimi", "third");
    EXPECT_EQ(answer("save_llm_profile", R"({"profile":)" + replacement + "}"), replacement);
    // Only the first match is replaced, in its place. The second profile reaches the file as well,
    // since a save writes the list as it stands in memory.
    EXPECT_EQ(stored("llmProfiles"), "[" + replacement + "," + profile("b", "s1", nullptr, "second") + "]");
}

// A failed write leaves the settings in memory as they were, and the file.
TEST_F(LlmSettingsTest, AFailedWriteChangesNothing) {
    ASSERT_EQ(answer("save_provider_config", std::string(R"({"providerId":"openai","instance":)") + kOpenAiAsOllama + "}"),
              kOpenAiAsOllama);
    ASSERT_EQ(answer("save_llm_profile", R"({"profile":)" + profile("p1", "s1", nullptr, "m") + "}"),
              profile("p1", "s1", nullptr, "m"));
    // Snapshot of the rows with "openai" stored, which each failed call below has to leave
    // unchanged.
    const std::string providers = json::write_compact(*app.call("get_provider_list"));
    fs::remove(config_json_);
    // A file cannot be renamed over a folder, so each save fails at its last step.
    fs::create_directories(config_json_);  // config.json is a folder now
    // Covers adding and deleting a provider, setting the presets, replacing a profile and
    // appending one, since each alters the settings in a different way.
    const std::string calls[][2] = {
        {"save_provider_config", R"({"providerId":"groq","instance":{"metaId":"groq","enabled":true,"baseUrl":"g"}})"},
        {"delete_provider_config", R"({"providerId":"openai"})"},
        {"save_llm_prompt_presets", std::string(R"({"presets":)") + kPresets + "}"},
        {"save_llm_profile", R"({"profile":)" + profile("p9", "s1", "x", "changed") + "}"},
        {"save_llm_profile", R"({"profile":)" + profile("p2", "s2", "x", "new") + "}"},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call[0]);
        EXPECT_EQ(answer(call[0], call[1]), "error: 保存配置失败: Is a directory");
        EXPECT_EQ(json::write_compact(*app.call("get_provider_list")), providers);
        EXPECT_EQ(answer("get_llm_prompt_presets"), "null");
        EXPECT_EQ(answer("get_llm_profile", R"({"sceneId":"s1"})"), profile("p1", "s1", nullptr, "m"));
        EXPECT_EQ(answer("get_llm_profile", R"({"sceneId":"s2"})"), "null");
        EXPECT_TRUE(fs::is_directory(config_json_));
        // Nothing was left behind inside the folder either.
        EXPECT_TRUE(fs::is_empty(config_json_));
    }
}

// Once the lock is poisoned, reading commands fail just like saving ones, all with the same
// message. The saves stop at the lock, so no file is created.
TEST_F(LlmSettingsTest, APoisonedSettingsLockFailsEveryCommand) {
    test_support::poison(*app.services.settings);
    const std::string calls[][2] = {
        {"get_provider_list", "{}"},
        {"save_provider_config", R"({"providerId":"openai","instance":{"metaId":"o","enabled":true,"baseUrl":"u"}})"},
        {"delete_provider_config", R"({"providerId":"openai"})"},
        {"get_llm_prompt_presets", "{}"},
        {"save_llm_prompt_presets", std::string(R"({"presets":)") + kPresets + "}"},
        {"get_llm_profile", R"({"sceneId":"s1"})"},
        {"save_llm_profile", R"({"profile":)" + profile("p", "s", nullptr, "m") + "}"},
    };
    for (const auto& call : calls) {
        EXPECT_EQ(answer(call[0], call[1]), "error: Failed to lock config: poisoned lock: another task failed inside")
            << call[0];
    }
    EXPECT_FALSE(fs::exists(config_json_));
}

}  // namespace
