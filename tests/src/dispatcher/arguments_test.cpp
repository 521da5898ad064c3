/*
 * Reads single command arguments out of a payload and checks the values or the exact error texts.
 * A payload is either JSON text or raw bytes, and its problems surface when an argument is read,
 * worded with the names of the command and the key. Object members are sorted by key on the way,
 * which decides the order in which maps arrive but keeps repeated keys, so that these can still be
 * refused.
 */
#include "dispatcher/arguments.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/ordered_map.h"
#include "json/write.h"
#include "llm/config/profile.h"

namespace {

using dispatcher::Arguments;
using dispatcher::Payload;
using dispatcher::read_argument;

// In UTF-8 the first byte of "é" is above all ASCII letters, so it sorts last. Objects inside
// arrays are sorted too, while the order of array elements stays.
TEST(SortMembers, EveryObjectByKeyInByteOrderRepeatsKept) {
    auto value = json::parse(R"({"b":1,"a":{"z":[{"y":1,"x":2}],"Z":0},"é":0,"B":2,"b":3})");
    ASSERT_TRUE(value.ok());
    const json::Value sorted = dispatcher::sort_members(*value);
    // Upper case before lower case, a non-ASCII byte last; the two "b" keep
    // their order.
    EXPECT_EQ(json::write_compact(sorted), R"({"B":2,"a":{"Z":0,"z":[{"x":2,"y":1}]},"b":1,"b":3,"é":0})");
    // Members have moved, so source positions are cleared, on the root and on nested values alike.
    EXPECT_FALSE(sorted.position.known());
    EXPECT_FALSE(sorted.as_object()[1].value.position.known());
}

// An optional argument reads a missing key and a null both as "no value". For a required one the
// two fail differently: a missing key is named as such, a null is a value of the wrong type.
TEST(Arguments, MissingNullAndPresent) {
    const Arguments arguments(Payload{std::string(R"({"id":"x","none":null,"extra":[1]})")});
    EXPECT_EQ(*read_argument<std::string>(arguments, "cmd", "id"), "x");
    EXPECT_EQ(*read_argument<std::optional<std::string>>(arguments, "cmd", "none"), std::nullopt);
    EXPECT_EQ(*read_argument<std::optional<std::string>>(arguments, "cmd", "absent"), std::nullopt);
    EXPECT_EQ(read_argument<std::string>(arguments, "cmd", "absent").error(),
              "invalid args `absent` for command `cmd`: command cmd missing required key absent");
    EXPECT_EQ(read_argument<std::string>(arguments, "cmd", "none").error(),
              "invalid args `none` for command `cmd`: invalid type: null, expected a string");
    // A JSON value argument takes null as a value.
    EXPECT_TRUE(read_argument<json::Value>(arguments, "cmd", "none")->is_null());
}

TEST(Arguments, Reasons) {
    struct Case {
        const char* payload;
        const char* reason;  // of reading "k" as a u32
    };
    // 4294967296 is one more than a u32 can hold. An array or a bare string is valid JSON without
    // keys, so the key counts as missing. Broken JSON does not fail when Arguments is built; the
    // syntax error comes out as the reason of the first read.
    const Case cases[] = {
        {R"({"k":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"k":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"k":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"k":"1"})", "invalid type: string \"1\", expected u32"},
        {R"({"k":1,"k":2})", "duplicate field `k`"},
        {R"([1])", "command cmd missing required key k"},
        {R"("k")", "command cmd missing required key k"},
        {R"({"k":1)", "syntax error while parsing object - unexpected end of input; expected '}' at line 1 column 6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        const Arguments arguments(Payload{std::string(c.payload)});
        const auto read = read_argument<std::uint32_t>(arguments, "cmd", "k");
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error(), std::string("invalid args `k` for command `cmd`: ") + c.reason);
    }
    // The largest u32 still passes, one below the refused value in the table.
    EXPECT_EQ(*read_argument<std::uint32_t>(Arguments(Payload{std::string(R"({"k":4294967295})")}), "cmd", "k"),
              4294967295u);
}

// Even an optional argument fails here: bytes cannot have keys at all, which is not the same as a
// key left out of an object.
TEST(Arguments, BytesPayloadHasNoKeys) {
    const Arguments arguments(Payload{dispatcher::BytesPayload{{1, 2, 3}}});
    const std::string reason = "command cmd expected a value for key k but the IPC call used a bytes payload";
    EXPECT_EQ(read_argument<std::string>(arguments, "cmd", "k").error(), "invalid args `k` for command `cmd`: " + reason);
    EXPECT_EQ(read_argument<std::optional<bool>>(arguments, "cmd", "k").error(),
              "invalid args `k` for command `cmd`: " + reason);
}

// The range is checked element by element, so the message names 256 and not the whole list. Text
// is not taken as bytes.
TEST(Arguments, BytesAreNumbersUpTo255) {
    const Arguments arguments(Payload{std::string(R"({"ok":[0,255],"big":[1,256],"text":"abc"})")});
    EXPECT_EQ(*read_argument<std::vector<std::uint8_t>>(arguments, "cmd", "ok"), (std::vector<std::uint8_t>{0, 255}));
    EXPECT_EQ(read_argument<std::vector<std::uint8_t>>(arguments, "cmd", "big").error(),
              "invalid args `big` for command `cmd`: invalid value: integer `256`, expected u8");
    EXPECT_EQ(read_argument<std::vector<std::uint8_t>>(arguments, "cmd", "text").error(),
              "invalid args `text` for command `cmd`: invalid type: string \"abc\", expected a sequence");
}

TEST(Arguments, RecordsInBothFormsAndRepeatedKeysRefused) {
    using llm::config::UserPromptPresets;
    // The object leaves out the field behind optimize_prompt and is still read. The array goes by
    // position, so that field has to be there as the third value, "o", for "p" and "m" to land in
    // the right places; the custom presets, last in order, may be missing. In "twice" the repeated
    // key is not next to its first use, yet both survive the sorting and are reported.
    const Arguments arguments(Payload{std::string(
        R"({"object":{"translate":"t","lightPolish":"l","professionalPolish":"p","meetingSecretary":"m",)"
        R"("customPresets":{"zeta":"1","alpha":"2"}},)"
        R"("array":["l","t","o","p","m"],)"
        R"("twice":{"lightPolish":"l","translate":"t","professionalPolish":"p","meetingSecretary":"m","translate":"u"}})")});
    const auto object = read_argument<UserPromptPresets>(arguments, "cmd", "object");
    ASSERT_TRUE(object.ok()) << object.error();
    EXPECT_EQ(object->translate, "t");
    // Names arrive in byte order, not in the order sent.
    std::vector<std::string> names;
    for (const auto& [name, prompt] : object->custom_presets) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "zeta"}));
    const auto array = read_argument<UserPromptPresets>(arguments, "cmd", "array");
    ASSERT_TRUE(array.ok()) << array.error();
    EXPECT_EQ(array->optimize_prompt, "o");
    EXPECT_EQ(read_argument<UserPromptPresets>(arguments, "cmd", "twice").error(),
              "invalid args `twice` for command `cmd`: duplicate field `translate`");
}

}  // namespace
