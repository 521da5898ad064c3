/*
 * Checks how the model entry and the two language model choice records are read from JSON and
 * written back. Accepted input is compared with its exact compact text, which pins key order,
 * defaults and which empty values are left out; refused input is compared with the expected error
 * message. Records can arrive as an object or as an array of values in field order, and the two
 * forms differ in what may be missing.
 */
#include "config/model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/json_error.h"

namespace {

using config::GlobalLlmConfig;
using config::LlmModelConfig;
using config::Model;

TEST(ModelEntry, MissingKeysAndEmptyListsOnTheWayBack) {
    struct Case {
        const char* text;
        const char* written;
    };
    // Missing keys are filled in and then written out, as with defaultLanguage "auto", while empty
    // lists and null optionals disappear from the text. Unknown keys such as accuracyScore are
    // accepted and lost on writing. The backend may also come as an object with a null value, but
    // it is written as a plain string. In the array row the sixth value is path, given as null,
    // and the values after it take their defaults.
    const Case cases[] = {
        {R"({"id": "m", "name": "M", "size": "1GB", "downloaded": true})",
         R"({"id":"m","name":"M","backend":"Tonvera","size":"1GB","downloaded":true,"supportsAutoDetect":false,)"
         R"("defaultLanguage":"auto"})"},
        {R"({"id": "m", "name": "M", "size": "1GB", "downloaded": false, "languages": [], "downloadUrls": [],
             "path": null, "ggufConfig": null, "supportsStreaming": true, "accuracyScore": 0.9, "speedScore": 3})",
         R"({"id":"m","name":"M","backend":"Tonvera","size":"1GB","downloaded":false,"supportsAutoDetect":false,)"
         R"("defaultLanguage":"auto"})"},
        {R"({"id": "m", "name": "M", "backend": {"Tonvera": null}, "size": "s", "downloaded": true, "path": "/p",
             "downloadUrls": [{"name": "HuggingFace", "url": "u", "isChinaAccessible": false, "priority": 255}],
             "languages": ["zh", "en"], "description": "d", "ggufConfig": {"repoId": "r", "filename": "f"},
             "supportsAutoDetect": true, "defaultLanguage": "zh"})",
         R"({"id":"m","name":"M","backend":"Tonvera","size":"s","downloaded":true,"path":"/p",)"
         R"("downloadUrls":[{"name":"HuggingFace","url":"u","isChinaAccessible":false,"priority":255}],)"
         R"("languages":["zh","en"],"description":"d","ggufConfig":{"repoId":"r","filename":"f"},)"
         R"("supportsAutoDetect":true,"defaultLanguage":"zh"})"},
        {R"(["m", "M", "Tonvera", "s", true, null])",
         R"({"id":"m","name":"M","backend":"Tonvera","size":"s","downloaded":true,"supportsAutoDetect":false,)"
         R"("defaultLanguage":"auto"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = json::from_text<Model>(c.text);
        // The fatal check guards the dereferences below; it also ends the whole test, so later
        // rows do not run after a failed read.
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(json::to_compact(*read), c.written);
        // Read back, the written form gives the same entry.
        EXPECT_EQ(json::from_text<Model>(json::to_pretty(*read)).value(), *read);
    }
}

TEST(LlmChoiceRecords, DefaultsAndNulls) {
    // Only providerId and model are given, and they may be empty. Unlike the optional values of a
    // model entry, an absent enabled is written as null and not left out.
    const auto global = json::from_text<GlobalLlmConfig>(R"({"providerId": "", "model": ""})");
    ASSERT_TRUE(global.ok()) << global.error();
    EXPECT_EQ(*global, GlobalLlmConfig{});
    EXPECT_EQ(json::to_compact(*global),
              R"({"providerId":"","model":"","maxTokens":1024,"temperature":0.7,"enabled":null})");
    const auto with_flag = json::from_text<GlobalLlmConfig>(
        R"({"providerId": "p", "model": "m", "temperature": 1, "enabled": null})");
    ASSERT_TRUE(with_flag.ok()) << with_flag.error();
    // An integer is accepted where a fraction is expected: 1 reads as 1.0. The reverse does not
    // hold for maxTokens, where 1024.0 is refused.
    EXPECT_EQ(with_flag->temperature, 1.0f);
    EXPECT_EQ(with_flag->enabled, std::nullopt);
    // Two values are enough for the array form, since the remaining fields have defaults.
    EXPECT_EQ(json::from_text<GlobalLlmConfig>(R"(["p", "m"])").value().max_tokens, 1024u);

    // An absent path is accepted in the object form and comes back as an explicit null.
    const auto llm_model = json::from_text<LlmModelConfig>(R"({"presetId": "q", "downloaded": true})");
    ASSERT_TRUE(llm_model.ok()) << llm_model.error();
    EXPECT_EQ(json::to_compact(*llm_model), R"({"presetId":"q","downloaded":true,"path":null})");
}

TEST(ModelRecords, ReadErrors) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Having a default does not mean that null is accepted: null is fine for path but refused for
    // languages and supportsAutoDetect. Priority 256 is one past what a u8 holds. The array form
    // is stricter about optional values: five values fail because path is the sixth, although an
    // object may omit it, and ["r", "f"] fails for ggufConfig although an object with just those
    // two keys reads.
    const Case model_cases[] = {
        {R"({"id": "m", "name": "M", "size": "s"})", "missing field `downloaded`"},
        {R"({"id": "m", "name": "M", "downloaded": true})", "missing field `size`"},
        {R"({"id": "m", "name": "M", "size": "s", "downloaded": true, "id": "n"})", "duplicate field `id`"},
        {R"({"id": "m", "name": "M", "size": "s", "downloaded": true, "backend": "Whisper"})",
         "unknown variant `Whisper`, expected `Tonvera`"},
        {R"({"id": "m", "name": "M", "size": "s", "downloaded": true, "languages": null})",
         "invalid type: null, expected a sequence"},
        {R"({"id": "m", "name": "M", "size": "s", "downloaded": true, "supportsAutoDetect": null})",
         "invalid type: null, expected a boolean"},
        {R"({"id": "m", "name": "M", "size": "s", "downloaded": true,
             "downloadUrls": [{"name": "n", "url": "u", "isChinaAccessible": true, "priority": 256}]})",
         "invalid value: integer `256`, expected u8"},
        {R"({"id": "m", "name": "M", "size": "s", "downloaded": true,
             "downloadUrls": [{"name": "n", "url": "u", "priority": 1}]})",
         "missing field `isChinaAccessible`"},
        {R"({"id": "m", "name": "M", "size": "s", "downloaded": true, "ggufConfig": {"repoId": "r"}})",
         "missing field `filename`"},
        {R"({"id": "m", "name": "M", "size": "s", "downloaded": true, "ggufConfig": ["r", "f"]})",
         "invalid length 2, expected struct GgufModelConfig with 3 elements"},
        {R"(["m", "M", "Tonvera", "s", true])", "invalid length 5, expected struct Model with 12 elements"},
        {R"("m")", "invalid type: string \"m\", expected struct Model"},
    };
    for (const Case& c : model_cases) test_support::expect_read_error<Model>(c.text, c.error);
    // 4294967296 is 2 to the power of 32, one more than a u32 can hold. An array with one value
    // stops short of model, so the reported length is 1, the number of values found.
    const Case global_cases[] = {
        {R"({"providerId": "p"})", "missing field `model`"},
        {R"({"providerId": "p", "model": "m", "maxTokens": 1024.0})",
         "invalid type: floating point `1024.0`, expected u32"},
        {R"({"providerId": "p", "model": "m", "maxTokens": -1})", "invalid value: integer `-1`, expected u32"},
        {R"({"providerId": "p", "model": "m", "maxTokens": 4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"providerId": "p", "model": "m", "enabled": "yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"(["p"])", "invalid length 1, expected struct GlobalLlmConfig with 5 elements"},
    };
    for (const Case& c : global_cases) test_support::expect_read_error<GlobalLlmConfig>(c.text, c.error);
    // The optional path must be present in the array form, even if only as null.
    test_support::expect_read_error<LlmModelConfig>(R"(["q", true])",
                                                    "invalid length 2, expected struct LlmModelConfig with 3 elements");
}

}  // namespace
