#include "llm/config/provider.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/json_error.h"

namespace {

using llm::config::LlmConfig;
using llm::config::LlmProviderConfig;
using llm::config::LlmProviderInstance;
using llm::config::LlmProviderType;

TEST(LlmProviderInstance, AMinimalInstanceIsWrittenWithAllEightKeys) {
    struct Case {
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        {R"({"metaId": "ollama", "enabled": true, "baseUrl": "http://h/v1", "future": [1]})",
         R"({"metaId":"ollama","enabled":true,"baseUrl":"http://h/v1","apiKey":null,"defaultModel":null,)"
         R"("contextLimit":null,"maxTokens":null,"keepAlive":"5m"})"},
        {R"(["ollama", true, "http://h/v1", null, null])",
         R"({"metaId":"ollama","enabled":true,"baseUrl":"http://h/v1","apiKey":null,"defaultModel":null,)"
         R"("contextLimit":null,"maxTokens":null,"keepAlive":"5m"})"},
        {R"({"metaId": "m", "enabled": false, "baseUrl": "u", "apiKey": "k", "defaultModel": "d",
             "contextLimit": 8192, "maxTokens": 0, "keepAlive": "-1"})",
         R"({"metaId":"m","enabled":false,"baseUrl":"u","apiKey":"k","defaultModel":"d",)"
         R"("contextLimit":8192,"maxTokens":0,"keepAlive":"-1"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = json::from_text<LlmProviderInstance>(c.text);
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(json::to_compact(*read), c.written);
    }
}

TEST(LlmProviderConfig, DefaultsToTheLocalOllamaServer) {
    EXPECT_EQ(json::to_compact(LlmProviderConfig{}),
              R"({"providerType":"ollama","enabled":true,"baseUrl":"http://127.0.0.1:11434/v1","apiKey":null,)"
              R"("model":"qwen2.5:3b","timeoutSecs":10})");
    const LlmConfig llm;
    EXPECT_FALSE(llm.enabled);
    EXPECT_EQ(llm.provider, LlmProviderConfig{});
    EXPECT_EQ(json::to_compact(llm).substr(json::to_compact(llm).find("\"systemPrompt\"")),
              R"("systemPrompt":"","maxTokens":1024,"temperature":0.1})");
}

TEST(LlmProviderConfig, ReadsTypeNamesAndNumbers) {
    const auto read = json::from_text<LlmConfig>(
        R"({"enabled": true, "systemPrompt": "p", "maxTokens": 0, "temperature": 1,
            "provider": {"providerType": {"gemini": null}, "enabled": false, "baseUrl": "u", "model": "m",
                         "timeoutSecs": 18446744073709551615}})");
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->provider.provider_type, LlmProviderType::Gemini);
    EXPECT_EQ(read->provider.api_key, std::nullopt);
    EXPECT_EQ(read->provider.timeout_secs, 18446744073709551615u);
    EXPECT_EQ(read->temperature, 1.0f);
    EXPECT_EQ(json::to_compact(*read),
              R"({"enabled":true,"provider":{"providerType":"gemini","enabled":false,"baseUrl":"u","apiKey":null,)"
              R"("model":"m","timeoutSecs":18446744073709551615},"systemPrompt":"p","maxTokens":0,"temperature":1.0})");
    const char* names[] = {"ollama", "openai", "deepseek", "gemini", "custom"};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        const auto type = json::from_value<LlmProviderType>(nlohmann::json(names[i]));
        ASSERT_TRUE(type.ok()) << type.error();
        EXPECT_EQ(static_cast<std::size_t>(*type), i);
    }
}

TEST(LlmProviderRecords, ReadErrors) {
    const std::string instance = R"("metaId": "m", "enabled": true, "baseUrl": "u")";
    const std::string provider = R"("providerType": "ollama", "enabled": true, "baseUrl": "u", "model": "m")";
    struct Case {
        std::string text;
        const char* error;
    };
    const Case instance_cases[] = {
        {"{" + instance + R"(, "keepAlive": null})", "invalid type: null, expected a string"},
        {R"({"metaId": "m", "enabled": true})", "missing field `baseUrl`"},
        {"{" + instance + R"(, "enabled": false})", "duplicate field `enabled`"},
        {"{" + instance + R"(, "maxTokens": -1})", "invalid value: integer `-1`, expected u32"},
        {"{" + instance + R"(, "maxTokens": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {"{" + instance + R"(, "contextLimit": 512.5})", "invalid type: floating point `512.5`, expected u32"},
        {"{" + instance + R"(, "apiKey": 1})", "invalid type: integer `1`, expected a string"},
        {R"(["m", true, "u", null])", "invalid length 4, expected struct LlmProviderInstance with 8 elements"},
        {R"(["m", true, "u", null, null, null, null, "5m", 1])", "trailing characters"},
        {R"("m")", "invalid type: string \"m\", expected struct LlmProviderInstance"},
    };
    for (const Case& c : instance_cases) test_support::expect_read_error<LlmProviderInstance>(c.text, c.error);
    const Case config_cases[] = {
        {"{" + provider + R"(, "timeoutSecs": -1})", "invalid value: integer `-1`, expected u64"},
        {"{" + provider + "}", "missing field `timeoutSecs`"},
        {R"({"providerType": "OpenAI"})",
         "unknown variant `OpenAI`, expected one of `ollama`, `openai`, `deepseek`, `gemini`, `custom`"},
        {R"({"providerType": 5})", "invalid type: integer `5`, expected string or map"},
        {R"({"providerType": null})", "invalid type: null, expected string or map"},
        {R"(["ollama", true, "u", null, "m"])", "invalid length 5, expected struct LlmProviderConfig with 6 elements"},
        {R"(7)", "invalid type: integer `7`, expected struct LlmProviderConfig"},
    };
    for (const Case& c : config_cases) test_support::expect_read_error<LlmProviderConfig>(c.text, c.error);
    const Case llm_cases[] = {
        {R"({"enabled": true, "provider": {)" + provider + R"(, "timeoutSecs": 1}, "systemPrompt": "", "maxTokens": 1})",
         "missing field `temperature`"},
        {R"({"enabled": true, "provider": null})", "invalid type: null, expected struct LlmProviderConfig"},
        {R"([true])", "invalid length 1, expected struct LlmConfig with 5 elements"},
    };
    for (const Case& c : llm_cases) test_support::expect_read_error<LlmConfig>(c.text, c.error);
    // A too-long array given as a parsed value.
    const auto value = json::from_value<LlmProviderInstance>(
        nlohmann::json::parse(R"(["m", true, "u", null, null, null, null, "5m", 1])"));
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.error(), "invalid length 9, expected fewer elements in array");
}

}  // namespace
