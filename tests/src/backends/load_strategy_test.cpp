/*
 * Checks how load strategies and backend types are read from JSON and written back. One table of
 * inputs runs through both json::from_text and json::from_value, which must agree except where a
 * parsed value can no longer show what the text held: error positions, repeated keys and surplus
 * array elements. The remaining tests fix the written form, its key order and the diagnostic text.
 * Error messages are compared word for word, so rewording one in the reader breaks these tests.
 */
#include "backends/load_strategy.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backends/backend_type.h"

namespace {

using backends::BackendType;
using backends::LoadStrategy;

// A case either succeeds, with a strategy and a null error, or fails, with nullopt and a message.
// The tests branch on the strategy, so a case that fails must have a message.
struct ReadCase {
    const char* text;
    std::optional<LoadStrategy> strategy;
    const char* error;  // without the position suffix
};

// The outer idle_timeout holds the content of the variant and the inner one is its field, so a
// bare 300 is refused while {"idle_timeout": 300} gives lazy(300). Key order does not matter and
// unknown keys are ignored at both levels. Always takes null or no content. The array form needs
// exactly two elements, even for Always, and accepts the type only as a string, whereas the object
// form also takes {"Lazy": null}. Timeouts cover the full u64 range, from 0 to
// 18446744073709551615.
const ReadCase kReadCases[] = {
    {R"({"type": "Always"})", LoadStrategy::always(), nullptr},
    {R"({"type": "Always", "idle_timeout": null})", LoadStrategy::always(), nullptr},
    {R"({"idle_timeout": null, "type": "Always"})", LoadStrategy::always(), nullptr},
    {R"({"type": "Always", "idle_timeout": {"idle_timeout": 5}})", std::nullopt,
     "invalid type: map, expected unit variant LoadStrategy::Always"},
    {R"({"type": "Lazy", "idle_timeout": {"idle_timeout": 300}})", LoadStrategy::lazy(300), nullptr},
    {R"({"idle_timeout": {"idle_timeout": 60}, "type": "Lazy"})", LoadStrategy::lazy(60), nullptr},
    {R"({"type": "Lazy", "idle_timeout": 300})", std::nullopt,
     "invalid type: integer `300`, expected struct variant LoadStrategy::Lazy"},
    {R"({"type": "Lazy", "idle_timeout": [300]})", std::nullopt,
     "invalid type: sequence, expected struct variant LoadStrategy::Lazy"},
    {R"({"type": "Lazy"})", std::nullopt, "missing field `idle_timeout`"},
    {R"({"type": "Lazy", "idle_timeout": {}})", std::nullopt, "missing field `idle_timeout`"},
    {R"({"type": "Lazy", "idle_timeout": {"idle_timeout": 300, "unit": "s"}, "note": 1})", LoadStrategy::lazy(300),
     nullptr},
    {R"({"note": 1, "type": "Lazy", "x": [], "idle_timeout": {"idle_timeout": 18446744073709551615}})",
     LoadStrategy::lazy(18446744073709551615ull), nullptr},
    {R"({"type": "Lazy", "idle_timeout": {"idle_timeout": 0}})", LoadStrategy::lazy(0), nullptr},
    {R"({"type": "Lazy", "idle_timeout": {"idle_timeout": -1}})", std::nullopt,
     "invalid value: integer `-1`, expected u64"},
    {R"({"type": "Lazy", "idle_timeout": {"idle_timeout": 1.5}})", std::nullopt,
     "invalid type: floating point `1.5`, expected u64"},
    {R"({"type": "Lazy", "idle_timeout": {"idle_timeout": "300"}})", std::nullopt,
     "invalid type: string \"300\", expected u64"},
    {R"({"type": "Lazy", "idle_timeout": {"idle_timeout": 1, "idle_timeout": 2}})", std::nullopt,
     "duplicate field `idle_timeout`"},
    {R"({"type": "lazy"})", std::nullopt, "unknown variant `lazy`, expected `Always` or `Lazy`"},
    {R"({"type": 1})", std::nullopt, "invalid type: integer `1`, expected variant identifier"},
    {R"({"type": {"Lazy": null}, "idle_timeout": {"idle_timeout": 10}})", LoadStrategy::lazy(10), nullptr},
    {R"({"type": {"Always": null}})", LoadStrategy::always(), nullptr},
    {R"({"type": {"Lazy": null, "Always": null}})", std::nullopt,
     "invalid value: map, expected map with a single key"},
    {R"({"type": {"Never": null}})", std::nullopt, "unknown variant `Never`, expected `Always` or `Lazy`"},
    {R"({"type": "Always", "type": "Lazy"})", std::nullopt, "duplicate field `type`"},
    {R"({"type": "Always", "idle_timeout": null, "type": "Always"})", std::nullopt, "duplicate field `type`"},
    {R"({"idle_timeout": null, "idle_timeout": null, "type": "Always"})", std::nullopt,
     "duplicate field `idle_timeout`"},
    {R"({"type": "Always", "idle_timeout": null, "idle_timeout": null})", std::nullopt,
     "duplicate field `idle_timeout`"},
    {R"({"idle_timeout": {"idle_timeout": 60}})", std::nullopt, "missing field `type`"},
    {R"({})", std::nullopt, "missing field `type`"},
    {R"({"Type": "Always"})", std::nullopt, "missing field `type`"},
    {R"(["Lazy", {"idle_timeout": 60}])", LoadStrategy::lazy(60), nullptr},
    {R"(["Always", null])", LoadStrategy::always(), nullptr},
    {R"(["Always"])", std::nullopt, "invalid length 1, expected adjacently tagged enum LoadStrategy"},
    {R"([])", std::nullopt, "invalid length 0, expected adjacently tagged enum LoadStrategy"},
    {R"([{"Lazy": null}, {"idle_timeout": 60}])", std::nullopt,
     "invalid type: map, expected variant identifier"},
    {R"(["Lazy", 60])", std::nullopt, "invalid type: integer `60`, expected struct variant LoadStrategy::Lazy"},
    {R"(["Always", null, null])", std::nullopt, "trailing characters"},
    {R"("Always")", std::nullopt, "invalid type: string \"Always\", expected adjacently tagged enum LoadStrategy"},
    {R"(null)", std::nullopt, "invalid type: null, expected adjacently tagged enum LoadStrategy"},
};

// If the suffix is absent, find gives npos and substr returns the whole message unchanged.
std::string without_position(const std::string& error) { return error.substr(0, error.find(" at line ")); }

// Parses straight from text, where the reader meets the keys in their written order and can notice
// a repeated one.
TEST(LoadStrategy, ReadsBothFormsFromText) {
    for (const ReadCase& c : kReadCases) {
        SCOPED_TRACE(c.text);
        const auto read = json::from_text<LoadStrategy>(c.text);
        // ASSERT leaves the test at the first mismatch, so the result is not dereferenced after a
        // failed read.
        if (c.strategy) {
            ASSERT_TRUE(read.ok()) << read.error();
            EXPECT_EQ(*read, *c.strategy);
        } else {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(without_position(read.error()), c.error);
            EXPECT_NE(read.error().find(" at line 1 column "), std::string::npos);
        }
    }
}

// nlohmann::json keeps object members sorted by key, so idle_timeout comes before type here
// whatever order the text used. The results must not depend on that.
TEST(LoadStrategy, ReadsParsedValuesWithTheSameRules) {
    for (const ReadCase& c : kReadCases) {
        const auto parsed = nlohmann::json::parse(c.text);
        // A parsed value holds each key once: repeated keys cannot reach the reader.
        if (c.error != nullptr && std::string(c.error).starts_with("duplicate")) continue;
        SCOPED_TRACE(c.text);
        const auto read = json::from_value<LoadStrategy>(parsed);
        if (c.strategy) {
            ASSERT_TRUE(read.ok()) << read.error();
            EXPECT_EQ(*read, *c.strategy);
        } else if (std::string(c.error) == "trailing characters") {
            // In text the third element is found as leftover input after the expected two. A
            // parsed array already knows its length, so the same input gives a different message.
            EXPECT_EQ(read.error(), "invalid length 3, expected fewer elements in array");
        } else {
            ASSERT_FALSE(read.ok());
            // Compared whole, as a parsed value has no line or column to report.
            EXPECT_EQ(read.error(), c.error);
        }
    }
}

// For Always the idle_timeout key is left out, not written as null, although the reader accepts
// both. The type has to come first, while sorting the keys would put idle_timeout ahead of it.
TEST(LoadStrategy, WritesTypeFirstAndNoContentForAlways) {
    EXPECT_EQ(json::to_compact(LoadStrategy::always()), R"({"type":"Always"})");
    EXPECT_EQ(json::to_compact(LoadStrategy::lazy(300)), R"({"type":"Lazy","idle_timeout":{"idle_timeout":300}})");
    EXPECT_EQ(json::to_pretty(LoadStrategy::lazy(60)),
              "{\n  \"type\": \"Lazy\",\n  \"idle_timeout\": {\n    \"idle_timeout\": 60\n  }\n}");
    // Reading the indented form back shows that the writer's output is valid input for the reader
    // and that the timeout survives.
    const auto back = json::from_text<LoadStrategy>(json::to_pretty(LoadStrategy::lazy(60)));
    EXPECT_EQ(back.value(), LoadStrategy::lazy(60));
}

// This text is for people and is not JSON: Lazy shows its timeout without quotes or nesting.
TEST(LoadStrategy, DiagnosticText) {
    EXPECT_EQ(backends::to_string(LoadStrategy::always()), "Always");
    EXPECT_EQ(backends::to_string(LoadStrategy::lazy(300)), "Lazy { idle_timeout: 300 }");
}

// A unit variant can be given as a plain string or as an object with that single key and null.
// Names are case-sensitive, and an object with no key or with two gets the same message.
TEST(BackendType, ReadsTheNameOrAUnitObject) {
    struct Case {
        const char* text;
        // Null marks a case that must be read successfully.
        const char* error;
    };
    const Case cases[] = {
        {R"("Tonvera")", nullptr},
        {R"({"Tonvera": null})", nullptr},
        {R"("tonvera")", "unknown variant `tonvera`, expected `Tonvera`"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"Tonvera": null, "Other": null})", "invalid value: map, expected map with a single key"},
        {R"({"Tonvera": 1})", "invalid type: integer `1`, expected unit"},
        {R"(0)", "invalid type: integer `0`, expected enum BackendType"},
        {R"(null)", "invalid type: null, expected enum BackendType"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = json::from_text<BackendType>(c.text);
        if (c.error == nullptr) {
            EXPECT_EQ(read.value(), BackendType::Tonvera);
        } else {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(without_position(read.error()), c.error);
        }
    }
    // Writing always uses the plain string; the object form is only accepted on input. to_string
    // gives the same name without the JSON quotes.
    EXPECT_EQ(json::to_compact(BackendType::Tonvera), R"("Tonvera")");
    EXPECT_EQ(backends::to_string(BackendType::Tonvera), "Tonvera");
}

}  // namespace
