#include "config/app_config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/json_error.h"
#include "support/source_file.h"

namespace {

using config::AppConfig;

std::string golden_default_config() {
    return test_support::read_source_file("tests/src/config/default_config.json");
}

// The keys of the written object, in order.
std::vector<std::string> written_keys(const AppConfig& config) {
    std::vector<std::string> keys;
    const auto written = nlohmann::ordered_json::parse(json::to_pretty(config));
    for (const auto& [key, value] : written.items()) keys.push_back(key);
    return keys;
}

TEST(AppConfig, DefaultsAreWrittenAsTheGoldenFile) {
    const std::string written = json::to_pretty(AppConfig::defaults());
    EXPECT_EQ(written, golden_default_config());
    EXPECT_EQ(written.rfind("{\n  \"configVersion\": 3,\n", 0), 0u);
    EXPECT_NE(written.find("\"name\": \"轻度润色\""), std::string::npos);
    const auto read = json::from_text<AppConfig>(written);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, AppConfig::defaults());
}

TEST(AppConfig, OnlyScenesIsRequiredAndMissingKeysReadAsAbsent) {
    const auto read = json::from_text<AppConfig>(R"({"scenes": []})");
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->config_version, std::nullopt);
    EXPECT_EQ(read->auto_start, std::nullopt);
    EXPECT_EQ(read->log_level, std::nullopt);
    EXPECT_EQ(read->llm, llm::config::LlmConfig{});
    EXPECT_EQ(read->llm_provider, llm::config::LlmProviderConfig{});
    EXPECT_EQ(read->user_dictionary, dictionary::config::UserDictionary{});
    EXPECT_EQ(read->global_model_config, config::GlobalModelConfig{});
    EXPECT_EQ(written_keys(*read),
              (std::vector<std::string>{"configVersion", "globalModelConfig", "scenes", "llm", "llmProvider",
                                        "logLevel", "userDictionary", "segmentTranscribe", "previewHeight",
                                        "asrIdleTimeoutSeconds", "outputScript"}));
    const std::string compact = json::to_compact(*read);
    EXPECT_EQ(compact.substr(0, compact.find(",\"scenes\"")),
              R"({"configVersion":null,"globalModelConfig":{"asrModel":{"modelId":""},)"
              R"("llm":{"providerId":"","model":"","maxTokens":1024,"temperature":0.7,"enabled":null}})");
    EXPECT_EQ(compact.substr(compact.find(",\"logLevel\"")),
              R"(,"logLevel":null,"userDictionary":{"enabled":false,"entries":[],"threshold":0.13,"rawText":null},)"
              R"("segmentTranscribe":true,"previewHeight":"low","asrIdleTimeoutSeconds":300,"outputScript":"zh-CN"})");
}

TEST(AppConfig, ValuesReadAndWrittenBack) {
    struct Case {
        const char* members;  // besides "scenes": []
        const char* written;  // the members written besides the always-written ones, or the changed one
    };
    const Case cases[] = {
        {R"("autoStart": null)", R"("outputScript":"zh-CN"})"},
        {R"("previewHeight": {"high": null})", R"("previewHeight":"high")"},
        {R"("previewHeight": "medium")", R"("previewHeight":"medium")"},
        {R"("outputScript": "yue")", R"("outputScript":"yue")"},
        {R"("asrIdleTimeoutSeconds": 0)", R"("asrIdleTimeoutSeconds":0)"},
        {R"("modelLanguagePrefs": {})", R"("enabled":null}},"scenes":[],"llm":)"},
        {R"("modelLanguagePrefs": {"b": "zh", "a": "en"})", R"("modelLanguagePrefs":{"a":"en","b":"zh"})"},
        {R"("llmProviders": {"z": {"metaId": "openai", "enabled": true, "baseUrl": "u"}, "a": {"metaId": "ollama", "enabled": false, "baseUrl": "v"}})",
         R"("llmProviders":{"z":{"metaId":"openai","enabled":true,"baseUrl":"u","apiKey":null,"defaultModel":null,)"
         R"("contextLimit":null,"maxTokens":null,"keepAlive":"5m"},"a":{"metaId":"ollama")"},
        {R"("globalModelConfig": {})", R"("globalModelConfig":{"asrModel":{"modelId":""},"llm":{"providerId":"")"},
        {R"("maxHistoryRecords": 18446744073709551615, "tutorialCompleted": false)",
         R"("maxHistoryRecords":18446744073709551615,"tutorialCompleted":false,"logLevel":null)"},
        {R"("configVersion": 4294967295, "logLevel": "DEBUG")", R"({"configVersion":4294967295,)"},
        {R"("customAsrModelDirs": ["/a", "/a/"], "somethingNew": {"deep": [null]})",
         R"("customAsrModelDirs":["/a","/a/"],"asrIdleTimeoutSeconds")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        const auto read = json::from_text<AppConfig>(std::string(R"({"scenes": [], )") + c.members + "}");
        ASSERT_TRUE(read.ok()) << read.error();
        const std::string written = json::to_compact(*read);
        EXPECT_NE(written.find(c.written), std::string::npos) << written;
        EXPECT_EQ(written.find("somethingNew"), std::string::npos);
        EXPECT_EQ(written.find("autoStart"), std::string::npos);
    }
}

// Every reader message a settings file can fail with, through the whole record.
TEST(AppConfig, ValidationMessages) {
    const std::string scene = R"({"id": "1", "name": "n", "shortcut": "k", "enabled": true})";
    const std::string instance = R"({"metaId": "m", "enabled": true, "baseUrl": "u"})";
    const std::string profile = R"({"id": "p", "sceneId": "1", "enabled": true, "model": "m", "userPromptType": "",
                                    "userPromptCustom": "", "maxTokens": 1})";
    struct Case {
        std::string members;
        const char* error;
    };
    const Case cases[] = {
        // The record
        {"", "missing field `scenes`"},
        {R"("Scenes": [])", "missing field `scenes`"},
        {R"("scenes": [], "scenes": [])", "duplicate field `scenes`"},
        {R"("scenes": null)", "invalid type: null, expected a sequence"},
        {R"("scenes": [], "configVersion": -3)", "invalid value: integer `-3`, expected u32"},
        {R"("scenes": [], "configVersion": 4294967296)", "invalid value: integer `4294967296`, expected u32"},
        {R"("scenes": [], "configVersion": "3")", "invalid type: string \"3\", expected u32"},
        {R"("scenes": [], "asrIdleTimeoutSeconds": -1)", "invalid value: integer `-1`, expected u64"},
        {R"("scenes": [], "segmentTranscribe": null)", "invalid type: null, expected a boolean"},
        {R"("scenes": [], "outputScript": null)", "invalid type: null, expected a string"},
        {R"("scenes": [], "previewHeight": "Low")", "unknown variant `Low`, expected one of `high`, `medium`, `low`"},
        {R"("scenes": [], "previewHeight": {"low": 1})", "invalid type: integer `1`, expected unit"},
        {R"("scenes": [], "previewHeight": 2)", "invalid type: integer `2`, expected string or map"},
        {R"("scenes": [], "modelLanguagePrefs": {"m": 1})", "invalid type: integer `1`, expected a string"},
        {R"("scenes": [], "modelQuantPrefs": [])", "invalid type: sequence, expected a map"},
        {R"("scenes": [], "customAsrModelDirs": "/a")", "invalid type: string \"/a\", expected a sequence"},
        {R"("scenes": [], "autoStart": "yes")", "invalid type: string \"yes\", expected a boolean"},
        {R"("scenes": [], "maxRecordingDuration": 1.5)", "invalid type: floating point `1.5`, expected u64"},
        // Scenes and model references
        {R"("scenes": [{"id": "1", "name": "n", "shortcut": "k"}])", "missing field `enabled`"},
        {R"("scenes": [{"id": "1", "name": "n", "enabled": true}])", "missing field `shortcut`"},
        {R"("scenes": [{"id": "1", "name": "n", "shortcut": "k", "enabled": true, "id": "2"}])",
         "duplicate field `id`"},
        {R"("scenes": [], "globalModelConfig": {"asrModel": {"quantization": "Q8_0"}})", "missing field `modelId`"},
        {R"("scenes": [], "globalModelConfig": {"llm": {"providerId": "p"}})", "missing field `model`"},
        {R"("scenes": [], "globalModelConfig": {"llm": {"providerId": "p", "model": "m", "maxTokens": -1}})",
         "invalid value: integer `-1`, expected u32"},
        {R"("scenes": [], "globalModelConfig": null)", "invalid type: null, expected struct GlobalModelConfig"},
        {R"("scenes": [], "globalModelConfig": {"llm": {"providerId": "", "model": ""}, "llm": {}})", "duplicate field `llm`"},
        // Model entries
        {R"("scenes": [], "models": [{"id": "m", "name": "M", "size": "s"}])", "missing field `downloaded`"},
        {R"("scenes": [], "llmModels": [{"presetId": "q"}])", "missing field `downloaded`"},
        // Language-model records
        {R"("scenes": [], "llm": {"enabled": true})", "missing field `provider`"},
        {R"("scenes": [], "llmProvider": {"providerType": "OpenAI"})",
         "unknown variant `OpenAI`, expected one of `ollama`, `openai`, `deepseek`, `gemini`, `custom`"},
        {R"("scenes": [], "llmProviders": null)", "invalid type: null, expected a map"},
        {R"("scenes": [], "llmProviders": {"a": {"metaId": "m", "enabled": true}})", "missing field `baseUrl`"},
        {R"("scenes": [], "llmProfiles": [)" + profile + "]", "missing field `temperature`"},
        {R"("scenes": [], "llmPromptPresets": {"lightPolish": "", "translate": "", "professionalPolish": ""})",
         "missing field `meetingSecretary`"},
        // The user dictionary
        {R"("scenes": [], "userDictionary": {"entries": [{"aliases": []}]})", "missing field `word`"},
        {R"("scenes": [], "userDictionary": {"threshold": "0.13"})", "invalid type: string \"0.13\", expected f32"},
    };
    for (const Case& c : cases) test_support::expect_read_error<AppConfig>("{" + c.members + "}", c.error);
    // Text errors name where the reader stopped.
    const auto at = json::from_text<AppConfig>("{\n  \"scenes\": [],\n  \"scenes\": []\n}");
    ASSERT_FALSE(at.ok());
    EXPECT_EQ(at.error(), "duplicate field `scenes` at line 3 column 10");
    // Readers of a settings argument give the same texts, without a position.
    const auto argument = json::from_value<AppConfig>(nlohmann::json::parse(R"({"scenes": [], "previewHeight": "Low"})"));
    ASSERT_FALSE(argument.ok());
    EXPECT_EQ(argument.error(), "unknown variant `Low`, expected one of `high`, `medium`, `low`");
}

TEST(AppConfig, ThePositionalFormNeedsTheValuesThroughScenes) {
    const auto read = json::from_text<AppConfig>(R"([3, {}, [], {}, {}, []])");
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->config_version, 3u);
    EXPECT_EQ(read->output_script, "zh-CN");
    const auto short_array = json::from_text<AppConfig>(R"([3, {}, [], {}, {}])");
    ASSERT_FALSE(short_array.ok());
    EXPECT_EQ(test_support::without_position(short_array.error()),
              "invalid length 5, expected struct AppConfig with 29 elements");
}

TEST(AppConfig, PrettyAndCompactCarryTheSameMembers) {
    AppConfig config = AppConfig::defaults();
    config.custom_asr_model_dirs = {"/models"};
    config.llm_prompt_presets = llm::config::UserPromptPresets{};
    EXPECT_EQ(nlohmann::ordered_json::parse(json::to_pretty(config)),
              nlohmann::ordered_json::parse(json::to_compact(config)));
    EXPECT_EQ(json::to_compact(config).find_first_of(" \n"), std::string::npos);
}

}  // namespace
