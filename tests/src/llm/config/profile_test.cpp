#include "llm/config/profile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/json_error.h"

namespace {

using llm::config::LlmProfile;
using llm::config::UserPromptPresets;

constexpr const char* kProfile =
    R"("id": "p", "sceneId": "1", "enabled": true, "model": "m", "userPromptType": "translate",)"
    R"( "userPromptCustom": "", "maxTokens": 512)";

TEST(LlmProfile, ProviderIdIsAlwaysWritten) {
    for (const std::string& text : {std::string("{") + kProfile + R"(, "temperature": 1})",
                                   std::string("{") + kProfile + R"(, "temperature": 1, "providerId": null})"}) {
        SCOPED_TRACE(text);
        const auto read = json::from_text<LlmProfile>(text);
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(read->provider_id, std::nullopt);
        EXPECT_EQ(json::to_compact(*read),
                  R"({"id":"p","sceneId":"1","enabled":true,"providerId":null,"model":"m",)"
                  R"("userPromptType":"translate","userPromptCustom":"","maxTokens":512,"temperature":1.0})");
    }
}

TEST(UserPromptPresets, OptionalKeysAndTheOrderOfCustomPresets) {
    const auto read = json::from_text<UserPromptPresets>(
        R"({"lightPolish": "l", "translate": "t", "professionalPolish": "p", "meetingSecretary": "s",
            "customPresets": {"b": "2", "a": "1", "b": "3"}, "note": "x"})");
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->optimize_prompt, "");
    EXPECT_EQ(json::to_compact(*read),
              R"({"lightPolish":"l","translate":"t","optimizePrompt":"","professionalPolish":"p",)"
              R"("meetingSecretary":"s","customPresets":{"b":"3","a":"1"}})");

    const auto argument = json::from_value<UserPromptPresets>(nlohmann::json::parse(
        R"({"lightPolish": "", "translate": "", "professionalPolish": "", "meetingSecretary": "",
            "customPresets": {"b": "2", "a": "1"}})"));
    ASSERT_TRUE(argument.ok()) << argument.error();
    EXPECT_EQ(json::to_compact(argument->custom_presets), R"({"a":"1","b":"2"})");

    const auto positional = json::from_text<UserPromptPresets>(R"(["l", "t", "o", "p", "s"])");
    ASSERT_TRUE(positional.ok()) << positional.error();
    EXPECT_TRUE(positional->custom_presets.empty());
    EXPECT_EQ(json::to_compact(*positional),
              R"({"lightPolish":"l","translate":"t","optimizePrompt":"o","professionalPolish":"p","meetingSecretary":"s"})");
}

TEST(LlmProfileAndPresets, ReadErrors) {
    struct Case {
        std::string text;
        const char* error;
    };
    const Case profile_cases[] = {
        {std::string("{") + kProfile + "}", "missing field `temperature`"},
        {std::string("{") + kProfile + R"(, "temperature": 1, "maxTokens": 1})", "duplicate field `maxTokens`"},
        {R"({"id": "p", "sceneId": "1", "enabled": true, "model": "m", "userPromptType": "", "userPromptCustom": "",
             "maxTokens": -1, "temperature": 1})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"id": "p", "sceneId": "1", "enabled": true, "model": "m", "userPromptType": "", "userPromptCustom": "",
             "maxTokens": 4294967296, "temperature": 1})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"(["p", "1", true, null, "m", "", "", 1])", "invalid length 8, expected struct LlmProfile with 9 elements"},
        {R"(["p", "1", true, null, "m", "", "", 1, 0.5, 1])", "trailing characters"},
        {R"(true)", "invalid type: boolean `true`, expected struct LlmProfile"},
    };
    for (const Case& c : profile_cases) test_support::expect_read_error<LlmProfile>(c.text, c.error);
    const Case preset_cases[] = {
        {R"({"lightPolish": "l", "translate": "t", "professionalPolish": "p"})", "missing field `meetingSecretary`"},
        {R"({"lightPolish": "l", "translate": "t", "professionalPolish": "p", "meetingSecretary": "s",
             "customPresets": {"a": 1}})",
         "invalid type: integer `1`, expected a string"},
        {R"({"lightPolish": "l", "translate": "t", "professionalPolish": "p", "meetingSecretary": "s",
             "customPresets": null})",
         "invalid type: null, expected a map"},
        {R"(["l", "t", "o", "p"])", "invalid length 4, expected struct UserPromptPresets with 6 elements"},
        {R"("l")", "invalid type: string \"l\", expected struct UserPromptPresets"},
    };
    for (const Case& c : preset_cases) test_support::expect_read_error<UserPromptPresets>(c.text, c.error);
}

}  // namespace
