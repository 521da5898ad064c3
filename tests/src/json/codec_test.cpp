/*
 * Checks the JSON codec's mapping between text or parsed values and typed records, down to the
 * exact wording and position of errors. A sample record and enum declare their rules through two
 * template specialisations, which the codec then uses for reading and writing. The tests cover
 * errors, defaults, integer limits, the positional array form, round trips, repeated keys, nesting
 * depth and encoding. Reading from text reports line and column; reading from an already parsed
 * value gives errors without them.
 */
#include "json/codec.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// The names in the specialisation below stand in this same order; a new enumerator needs its name
// at the same place.
enum class Colour { red, green, blue };

// A record with one field of every kind of rule.
struct Sample {
    std::string name;                      // required
    std::optional<std::string> note;       // absent when missing, written as null
    std::uint32_t count = 0;               // defaulted
    float ratio = 0;                       // defaulted
    std::vector<std::string> tags;         // defaulted, omitted when empty
    std::optional<bool> flag;              // defaulted, omitted when none
    std::map<std::string, std::uint64_t> sizes;  // defaulted, omitted when empty
    Colour colour = Colour::red;           // defaulted
};

}  // namespace

// The specialisation has to stand outside the unnamed namespace, because a template can be
// specialised only in a namespace that encloses it. The unnamed types remain visible here.
template <>
struct json::Variants<Colour> {
    // This text ends up in messages, as in "expected enum Colour".
    static constexpr std::string_view expecting = "enum Colour";
    static constexpr std::array<std::string_view, 3> names = {"red", "green", "blue"};
};

template <>
struct json::Record<Sample> {
    static constexpr std::string_view expecting = "struct Sample";
    // The order here is the order of written keys and of the positional form. The defaults 7, 0.7
    // and green differ on purpose-built ground from the member initialisers 0, 0 and red, so a
    // test can tell which of the two supplied a value.
    static constexpr auto fields = std::tuple{
        json::field("name", &Sample::name),
        json::field("note", &Sample::note),
        json::field("count", &Sample::count).or_else([] { return std::uint32_t{7}; }),
        json::field("ratio", &Sample::ratio).or_else([] { return 0.7f; }),
        json::field("tags", &Sample::tags).or_default().omit_if_empty(),
        json::field("flag", &Sample::flag).or_default().omit_if_none(),
        json::field("sizes", &Sample::sizes).or_default().omit_if_empty(),
        json::field("colour", &Sample::colour).or_else([] { return Colour::green; }),
    };
};

namespace {

struct ErrorCase {
    const char* text;
    const char* error;
};

// Columns count from 1 and name the last character read: in the third case the repeated key fills
// columns 15 to 20, so the error is at 20. A list or map is read to its closing bracket before its
// type is refused. "Invalid value" means the right kind but out of range, such as 4294967296, one
// above the u32 limit; "invalid type" means the wrong kind, which includes 1024.0 for an integer.
// An array of one element is too short because note has no default, while a ninth element counts
// as trailing characters.
const ErrorCase kErrorCases[] = {
    {"{}", "missing field `name` at line 1 column 2"},
    {"{\"Name\": \"x\"}", "missing field `name` at line 1 column 13"},
    {"{\"name\": \"x\", \"name\": \"y\"}", "duplicate field `name` at line 1 column 20"},
    {"{\"name\": \"x\",\n \"count\": 1,\n \"count\": 2}", "duplicate field `count` at line 3 column 8"},
    {"{\"name\": null}", "invalid type: null, expected a string at line 1 column 13"},
    {"{\"name\": 5}", "invalid type: integer `5`, expected a string at line 1 column 10"},
    {"{\"name\": \"x\", \"count\": -1}", "invalid value: integer `-1`, expected u32 at line 1 column 25"},
    {"{\"name\": \"x\", \"count\": 4294967296}",
     "invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
    {"{\"name\": \"x\", \"count\": 1024.0}",
     "invalid type: floating point `1024.0`, expected u32 at line 1 column 29"},
    {"{\"name\": \"x\", \"count\": null}", "invalid type: null, expected u32 at line 1 column 27"},
    {"{\"name\": \"x\", \"ratio\": \"0.5\"}", "invalid type: string \"0.5\", expected f32 at line 1 column 28"},
    {"{\"name\": \"x\", \"tags\": [\"a\", 1]}", "invalid type: integer `1`, expected a string at line 1 column 29"},
    {"{\"name\": \"x\", \"tags\": {}}", "invalid type: map, expected a sequence at line 1 column 24"},
    {"{\"name\": \"x\", \"flag\": \"yes\"}", "invalid type: string \"yes\", expected a boolean at line 1 column 27"},
    {"{\"name\": \"x\", \"sizes\": []}", "invalid type: sequence, expected a map at line 1 column 25"},
    {"{\"name\": \"x\", \"colour\": \"Red\"}",
     "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 29"},
    {"{\"name\": \"x\", \"colour\": {}}", "invalid value: map, expected map with a single key at line 1 column 26"},
    {"{\"name\": \"x\", \"colour\": {\"red\": 1}}", "invalid type: integer `1`, expected unit at line 1 column 33"},
    {"{\"name\": \"x\", \"colour\": 2}", "invalid type: integer `2`, expected enum Colour at line 1 column 25"},
    {"true", "invalid type: boolean `true`, expected struct Sample at line 1 column 4"},
    {"[]", "invalid length 0, expected struct Sample with 8 elements at line 1 column 2"},
    {"[\"x\"]", "invalid length 1, expected struct Sample with 8 elements at line 1 column 5"},
    {"[\"x\", null, 1, 0.5, [], null, {}, \"red\", 9]", "trailing characters at line 1 column 42"},
    {"{\"name\": \"x\"", "syntax error while parsing object - unexpected end of input; expected '}' at line 1 column 12"},
    {"{\"name\": \"x\"} {}", "trailing characters at line 1 column 15"},
    {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
};

TEST(JsonCodec, ReadErrorsFromText) {
    for (const ErrorCase& c : kErrorCases) {
        SCOPED_TRACE(c.text);
        const auto read = json::from_text<Sample>(c.text);
        // A failed assertion ends the whole test, so the cases after it are not run.
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error(), c.error);
    }
}

TEST(JsonCodec, MissingKeysTakeTheirDefaultsAndUnknownKeysAreSkipped) {
    // The unknown key "extra" may appear twice, unlike a declared field. Keys are case sensitive:
    // "Count" is skipped as unknown and count takes its default of 7.
    const auto read = json::from_text<Sample>(
        R"({"extra": {"deep": [1, {"x": null}]}, "name": "x", "Count": "ignored", "extra": 1})");
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->name, "x");
    EXPECT_EQ(read->note, std::nullopt);
    EXPECT_EQ(read->count, 7u);
    EXPECT_EQ(read->ratio, 0.7f);
    EXPECT_TRUE(read->tags.empty());
    EXPECT_EQ(read->flag, std::nullopt);
    EXPECT_EQ(read->colour, Colour::green);
    // The empty tags and sizes and the missing flag are left out, while note, which has no omit
    // rule, is written as null. The float is written as 0.7, without the digits a widening to
    // double would add.
    EXPECT_EQ(json::to_compact(*read), R"({"name":"x","note":null,"count":7,"ratio":0.7,"colour":"green"})");
}

TEST(JsonCodec, NullReadsAsAbsentOnlyForOptionalFields) {
    const auto read = json::from_text<Sample>(R"({"name": "x", "note": null, "flag": null})");
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->note, std::nullopt);
    EXPECT_EQ(read->flag, std::nullopt);
    // A default stands in for a missing key, not for a null: tags has one and is still refused.
    EXPECT_FALSE(json::from_text<Sample>(R"({"name": "x", "tags": null})").ok());
}

TEST(JsonCodec, IntegerWidthsAtTheirLimits) {
    EXPECT_EQ(json::from_text<std::uint32_t>("4294967295").value(), 4294967295u);
    EXPECT_EQ(json::from_text<std::uint64_t>("18446744073709551615").value(), 18446744073709551615ull);
    EXPECT_EQ(json::from_text<std::uint8_t>("256").error(), "invalid value: integer `256`, expected u8 at line 1 column 3");
    EXPECT_EQ(json::from_text<std::int32_t>("-2147483648").value(), -2147483648);
    EXPECT_EQ(json::from_text<std::int32_t>("-2147483649").error(),
              "invalid value: integer `-2147483649`, expected i32 at line 1 column 11");
    // This number is one above the i64 limit but still fits 64 unsigned bits, so it is reported as
    // an integer with a bad value.
    EXPECT_EQ(json::from_text<std::int64_t>("9223372036854775808").error(),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
    // One above the u64 limit no integer type can hold it. It is read as floating point, and the
    // error speaks of the type instead of the value.
    EXPECT_EQ(json::from_text<std::uint64_t>("18446744073709551616").error(),
              "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20");
    EXPECT_EQ(json::from_text<std::uint64_t>("1e3").error(),
              "invalid type: floating point `1000.0`, expected u64 at line 1 column 3");
    // Negative zero is accepted for an unsigned type despite its sign.
    EXPECT_EQ(json::from_text<std::uint32_t>("-0").value(), 0u);
    EXPECT_EQ(json::from_text<float>("1").value(), 1.0f);
    EXPECT_EQ(json::from_text<float>("0.7").value(), 0.7f);
    // A number too large for float becomes infinity and is no error, unlike an integer out of
    // range.
    EXPECT_EQ(json::from_text<float>("-1e300").value(), -std::numeric_limits<float>::infinity());
}

TEST(JsonCodec, PositionalFormLeavesOffTrailingDefaults) {
    // note has no default, so the first two values must be present.
    const auto read = json::from_text<Sample>(R"(["x", null, 3])");
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->count, 3u);
    EXPECT_EQ(read->ratio, 0.7f);
    EXPECT_EQ(read->colour, Colour::green);

    // A variant may also be written as a map with its name as the single key and null as the
    // value; the error table shows that a 1 in place of the null is refused.
    const auto full = json::from_text<Sample>(R"(["x", "n", 1, 0.5, ["t"], true, {"a": 1}, {"blue": null}])");
    ASSERT_TRUE(full.ok()) << full.error();
    EXPECT_EQ(full->colour, Colour::blue);
    EXPECT_EQ(full->flag, true);
}

TEST(JsonCodec, RoundTripKeepsKeyOrderAndOmitRules) {
    Sample sample;
    sample.name = "名字";
    sample.note = "n";
    sample.count = 4294967295u;
    sample.ratio = 0.1f;
    sample.tags = {"a", "b"};
    // False is a value, so the flag is written; the omit rule applies to an absent one.
    sample.flag = false;
    // The map sorts its keys, so "a" is written before "b" although it is listed second.
    sample.sizes = {{"b", 2}, {"a", 1}};
    sample.colour = Colour::blue;
    const std::string compact = json::to_compact(sample);
    EXPECT_EQ(compact,
              R"({"name":"名字","note":"n","count":4294967295,"ratio":0.1,"tags":["a","b"],"flag":false,)"
              R"("sizes":{"a":1,"b":2},"colour":"blue"})");
    // Reading the indented form and comparing the compact one tests both writers with a single
    // round trip.
    const auto back = json::from_text<Sample>(json::to_pretty(sample));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(json::to_compact(*back), compact);
}

// Map keys are data and may repeat, with the later value winning; a repeated field of a record is
// an error.
TEST(JsonCodec, MapsKeepTheLastOfARepeatedKey) {
    const auto read = json::from_text<std::map<std::string, std::uint64_t>>(R"({"a": 1, "a": 2})");
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->at("a"), 2u);
}

TEST(JsonCodec, ParsedValuesGiveTheSameResultsWithoutPositions) {
    EXPECT_EQ(json::from_value<Sample>(nlohmann::json::object()).error(), "missing field `name`");
    EXPECT_EQ(json::from_value<Sample>(nlohmann::json::parse(R"({"name": "x", "count": -1})")).error(),
              "invalid value: integer `-1`, expected u32");
    // The ninth element that counts as trailing characters in text is reported here as a wrong
    // length, because the parsed array's size is known.
    EXPECT_EQ(json::from_value<Sample>(nlohmann::json::parse(R"(["x", null, 1, 0.5, [], null, {}, "red", 9])")).error(),
              "invalid length 9, expected fewer elements in array");
    // Both the sorting and the order-keeping document types of the library are accepted.
    const auto ordered = json::from_value<Sample>(nlohmann::ordered_json::parse(R"({"name": "x", "count": 3})"));
    EXPECT_EQ(ordered.value().count, 3u);
    // The integer 2 is accepted for a float field.
    const auto read = json::from_value<Sample>(nlohmann::json::parse(R"({"name": "x", "ratio": 2, "sizes": {"k": 5}})"));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->ratio, 2.0f);
    EXPECT_EQ(read->sizes.at("k"), 5u);
}

TEST(JsonCodec, DeepNestingIsRefused) {
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // The error falls on the 129th opening bracket, so 128 levels are allowed.
    EXPECT_EQ(json::parse(deep).error(), "recursion limit exceeded at line 1 column 129");
    nlohmann::json nested = nlohmann::json::array();
    // Each pass wraps the value in one more array, which makes 201 levels with the innermost one.
    // No text was parsed, so the error has no position.
    for (int i = 0; i < 200; ++i) nested = nlohmann::json::array({nested});
    EXPECT_EQ(json::from_nlohmann(nested).error(), "recursion limit exceeded");
}

TEST(JsonCodec, InvalidUtf8InTextFails) {
    // The byte 0xff cannot occur in valid UTF-8, so the string is refused rather than passed on or
    // repaired.
    EXPECT_FALSE(json::from_text<std::string>("\"a\xff\"").ok());
}

}  // namespace
