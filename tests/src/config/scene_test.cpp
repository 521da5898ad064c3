/*
 * Covers the JSON form of a scene and of the model reference inside it: defaults, omitted keys,
 * the array form, and the wording of read errors. Successful reads are written back and compared
 * as exact text, so a change of key order or of an omission rule shows up. Errors are compared
 * without their position. The last tests take a fully filled scene through both the pretty and the
 * compact layout and expect an equal value each time.
 */
#include "config/scene.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using backends::LoadStrategy;
using config::ModelRef;
using config::Scene;

// If the message carries no position, find returns npos and substr keeps the whole text, so both
// kinds of message can be compared.
std::string without_position(const std::string& error) { return error.substr(0, error.find(" at line ")); }

TEST(ModelRef, ReadsWritesAndNamesItsModel) {
    struct Case {
        const char* text;
        std::optional<ModelRef> ref;
        const char* written_or_error;
    };
    // The last column has two meanings: the written text when ref is set, and the error when it is
    // nullopt. A null quantization is the same as none and is not written back. Keys may come in
    // either order but are matched by exact case, so "modelid" counts as unknown and modelId as
    // missing. One array value is enough because quantization is optional, and a third is an error
    // and not ignored.
    const Case cases[] = {
        {R"({"modelId": "sensevoice-small", "quantization": "Q8_0"})", ModelRef{"sensevoice-small", "Q8_0"},
         R"({"modelId":"sensevoice-small","quantization":"Q8_0"})"},
        {R"({"modelId": "sensevoice-small", "quantization": null})", ModelRef{"sensevoice-small", std::nullopt},
         R"({"modelId":"sensevoice-small"})"},
        {R"({"quantization": "Q8_0", "modelId": "m", "other": 1})", ModelRef{"m", "Q8_0"},
         R"({"modelId":"m","quantization":"Q8_0"})"},
        {R"({"modelId": ""})", ModelRef{}, R"({"modelId":""})"},
        {R"(["m"])", ModelRef{"m", std::nullopt}, R"({"modelId":"m"})"},
        {R"(["m", "F16"])", ModelRef{"m", "F16"}, R"({"modelId":"m","quantization":"F16"})"},
        {R"({"quantization": "Q8_0"})", std::nullopt, "missing field `modelId`"},
        {R"({"modelid": "m"})", std::nullopt, "missing field `modelId`"},
        {R"({"modelId": null})", std::nullopt, "invalid type: null, expected a string"},
        {R"({"modelId": "m", "quantization": 8})", std::nullopt, "invalid type: integer `8`, expected a string"},
        {R"({"modelId": "a", "modelId": "b"})", std::nullopt, "duplicate field `modelId`"},
        {R"([])", std::nullopt, "invalid length 0, expected struct ModelRef with 2 elements"},
        {R"(["m", null, null])", std::nullopt, "trailing characters"},
        {R"("m")", std::nullopt, "invalid type: string \"m\", expected struct ModelRef"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = json::from_text<ModelRef>(c.text);
        // An unset ref marks a row that must fail. ModelRef{} cannot serve as that mark, because
        // an empty modelId is valid input.
        if (c.ref) {
            ASSERT_TRUE(read.ok()) << read.error();
            EXPECT_EQ(*read, *c.ref);
            EXPECT_EQ(json::to_compact(*read), c.written_or_error);
        } else {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(without_position(read.error()), c.written_or_error);
        }
    }
    // The quantization is joined on with a hyphen, the same shape as the legacy ids that the model
    // migration splits. The parentheses keep the comma inside the braces from being taken as a
    // macro argument separator.
    EXPECT_EQ((ModelRef{"sensevoice-small", "Q8_0"}).file_level_id(), "sensevoice-small-Q8_0");
    EXPECT_EQ((ModelRef{"sensevoice-small", std::nullopt}).file_level_id(), "sensevoice-small");
}

TEST(Scene, AMinimalSceneGainsItsDefaultsOnTheWayBack) {
    // newerKey stands for a key this reader does not know: it is skipped, even with nested
    // content, and does not appear in the output.
    const auto read = json::from_text<Scene>(
        R"({"id": "7", "name": "n", "shortcut": "RightAlt", "enabled": true, "newerKey": {"x": [1]}})");
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->model, ModelRef{});
    EXPECT_EQ(read->model_id, std::nullopt);
    EXPECT_EQ(read->load_strategy, LoadStrategy::lazy(300));
    EXPECT_TRUE(read->auto_type);
    EXPECT_EQ(read->prompt_type, "");
    EXPECT_EQ(read->custom_prompt, std::nullopt);
    // The empty model reference is still written, while the unset modelId, the empty promptType
    // and the unset customPrompt are left out.
    EXPECT_EQ(json::to_compact(*read),
              R"({"id":"7","name":"n","shortcut":"RightAlt","model":{"modelId":""},"enabled":true,)"
              R"("loadStrategy":{"type":"Lazy","idle_timeout":{"idle_timeout":300}},"autoType":true})");
}

TEST(Scene, ReadErrors) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Null is refused for keys that merely have a default, such as autoType or loadStrategy;
    // leaving the key out is how to get the default. 18446744073709551616 is 2 to the power of 64,
    // too large for a u64, so it is reported as a floating point number and not as an integer out
    // of range.
    const Case cases[] = {
        {R"({"id": "1", "name": "n", "shortcut": "k"})", "missing field `enabled`"},
        {R"({"id": "1", "name": "n", "enabled": true})", "missing field `shortcut`"},
        {R"({"name": "n", "shortcut": "k", "enabled": true})", "missing field `id`"},
        {R"({"id": "1", "name": "n", "shortcut": "k", "enabled": true, "name": "m"})", "duplicate field `name`"},
        {R"({"id": "1", "name": "n", "shortcut": "k", "enabled": "yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"id": "1", "name": "n", "shortcut": "k", "enabled": null})", "invalid type: null, expected a boolean"},
        {R"({"id": 1, "name": "n", "shortcut": "k", "enabled": true})", "invalid type: integer `1`, expected a string"},
        {R"({"id": "1", "name": "n", "shortcut": "k", "enabled": true, "model": null})",
         "invalid type: null, expected struct ModelRef"},
        {R"({"id": "1", "name": "n", "shortcut": "k", "enabled": true, "model": {"quantization": "Q8_0"}})",
         "missing field `modelId`"},
        {R"({"id": "1", "name": "n", "shortcut": "k", "enabled": true, "promptType": null})",
         "invalid type: null, expected a string"},
        {R"({"id": "1", "name": "n", "shortcut": "k", "enabled": true, "autoType": null})",
         "invalid type: null, expected a boolean"},
        {R"({"id": "1", "name": "n", "shortcut": "k", "enabled": true, "loadStrategy": null})",
         "invalid type: null, expected adjacently tagged enum LoadStrategy"},
        {R"({"id": "1", "name": "n", "shortcut": "k", "enabled": true,
             "loadStrategy": {"type": "Lazy", "idle_timeout": {"idle_timeout": -5}}})",
         "invalid value: integer `-5`, expected u64"},
        {R"({"id": "1", "name": "n", "shortcut": "k", "enabled": true,
             "loadStrategy": {"type": "Lazy", "idle_timeout": {"idle_timeout": 18446744073709551616}}})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {R"(["1", "n"])", "invalid length 2, expected struct Scene with 10 elements"},
        // model and modelId have defaults: the count is that of the first required value missing.
        {R"(["1", "n", "k"])", "invalid length 5, expected struct Scene with 10 elements"},
        {R"(["1", "n", "k", {"modelId": ""}, null])", "invalid length 5, expected struct Scene with 10 elements"},
        {R"(["1", "n", "k", {"modelId": ""}, null, true, ["Always", null], true, "", null, 1])",
         "trailing characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = json::from_text<Scene>(c.text);
        // A row that reads without error ends the test here, since there would be no error text to
        // compare.
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(without_position(read.error()), c.error);
    }
}

TEST(Scene, NullReadsAsNoneForTheOptionalKeys) {
    const auto read = json::from_text<Scene>(
        R"({"id": "1", "name": "n", "shortcut": "k", "enabled": false, "modelId": null, "customPrompt": null})");
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->model_id, std::nullopt);
    EXPECT_EQ(read->custom_prompt, std::nullopt);
    // The nested model object also has a modelId key, so the search includes the null:
    // "modelId":"" is expected in the text and must not match.
    EXPECT_EQ(json::to_compact(*read).find("modelId\":null"), std::string::npos);
}

TEST(Scene, PositionalFormStopsAfterEnabled) {
    // The array order is id, name, shortcut, model, modelId, enabled, then four values with
    // defaults. The null only holds the place of the legacy modelId, so that true lands on
    // enabled.
    const auto read = json::from_text<Scene>(R"(["1", "n", "k", {"modelId": "m"}, null, true])");
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->model.model_id, "m");
    EXPECT_TRUE(read->enabled);
    EXPECT_EQ(read->load_strategy, LoadStrategy::lazy(300));
    EXPECT_TRUE(read->auto_type);

    // The load strategy is itself given as an array here, its type first and then its content,
    // which is null for Always.
    const auto full = json::from_text<Scene>(
        R"(["1", "n", "k", {"modelId": "m"}, "old-Q8_0", true, ["Always", null], false, "translate", "p"])");
    ASSERT_TRUE(full.ok()) << full.error();
    EXPECT_EQ(full->model_id, "old-Q8_0");
    EXPECT_EQ(full->load_strategy, LoadStrategy::always());
    EXPECT_FALSE(full->auto_type);
    EXPECT_EQ(full->custom_prompt, "p");
}

TEST(Scene, PromptTypeIsLeftOutWhenEmptyAndCustomPromptKeptWhenPresent) {
    // The last two arguments are both empty but differ in kind: an empty prompt_type means no
    // choice and is omitted, while custom_prompt is an optional that is present, so its empty text
    // has to survive.
    Scene scene{"1", "n", "k", {}, std::nullopt, true, LoadStrategy::always(), true, "", ""};
    EXPECT_EQ(json::to_compact(scene),
              R"({"id":"1","name":"n","shortcut":"k","model":{"modelId":""},"enabled":true,)"
              R"("loadStrategy":{"type":"Always"},"autoType":true,"customPrompt":""})");
}

TEST(Scene, FullRoundTripInBothLayouts) {
    // The values differ from the defaults (disabled, 60 seconds, no auto typing), so a key lost on
    // the way would not be hidden by its default. The legacy id and the model reference are both
    // set to show that writing alone does not migrate anything.
    const Scene scene{"2",  "专业润色", "RightCtrl", ModelRef{"sensevoice-small", "Q8_0"}, "legacy-id", false,
                      LoadStrategy::lazy(60), false, "professionalPolish", "自定义"};
    const std::string pretty = json::to_pretty(scene);
    // The layout is fixed to the byte: two spaces per level, one space after a colon, no newline
    // at the end, and Chinese text written as it is, without escapes.
    EXPECT_EQ(pretty,
              "{\n"
              "  \"id\": \"2\",\n"
              "  \"name\": \"专业润色\",\n"
              "  \"shortcut\": \"RightCtrl\",\n"
              "  \"model\": {\n"
              "    \"modelId\": \"sensevoice-small\",\n"
              "    \"quantization\": \"Q8_0\"\n"
              "  },\n"
              "  \"modelId\": \"legacy-id\",\n"
              "  \"enabled\": false,\n"
              "  \"loadStrategy\": {\n"
              "    \"type\": \"Lazy\",\n"
              "    \"idle_timeout\": {\n"
              "      \"idle_timeout\": 60\n"
              "    }\n"
              "  },\n"
              "  \"autoType\": false,\n"
              "  \"promptType\": \"professionalPolish\",\n"
              "  \"customPrompt\": \"自定义\"\n"
              "}");
    EXPECT_EQ(json::from_text<Scene>(pretty).value(), scene);
    EXPECT_EQ(json::from_text<Scene>(json::to_compact(scene)).value(), scene);
    // Reading from an already parsed nlohmann value has to agree with reading from text.
    EXPECT_EQ(json::from_value<Scene>(nlohmann::json::parse(pretty)).value(), scene);
}

}  // namespace
