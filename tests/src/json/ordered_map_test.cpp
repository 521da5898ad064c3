#include "json/ordered_map.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/json_error.h"

namespace {

using Map = json::OrderedMap<std::uint32_t>;

TEST(OrderedMap, KeepsTheOrderOfFirstInsertion) {
    Map map;
    map.insert_or_assign("b", 1);
    map.insert_or_assign("a", 2);
    map.insert_or_assign("b", 3);
    EXPECT_EQ(json::to_compact(map), R"({"b":3,"a":2})");
    ASSERT_NE(map.find("a"), nullptr);
    EXPECT_EQ(*map.find("a"), 2u);
    EXPECT_EQ(map.find("c"), nullptr);
    EXPECT_TRUE(map.erase("b"));
    EXPECT_FALSE(map.erase("b"));
    EXPECT_EQ(json::to_compact(map), R"({"a":2})");
}

TEST(OrderedMap, ReadsTextInFileOrderAndArgumentsInKeyOrder) {
    struct Case {
        const char* text;
        const char* written_or_error;
    };
    const Case cases[] = {
        {R"({"z": 1, "a": 2})", R"({"z":1,"a":2})"},
        // A repeated key keeps its first place and its last value.
        {R"({"z": 1, "a": 2, "z": 3})", R"({"z":3,"a":2})"},
        {R"({})", R"({})"},
        {R"(null)", "invalid type: null, expected a map"},
        {R"([])", "invalid type: sequence, expected a map"},
        {R"({"a": -1})", "invalid value: integer `-1`, expected u32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = json::from_text<Map>(c.text);
        if (read) {
            EXPECT_EQ(json::to_compact(*read), c.written_or_error);
        } else {
            EXPECT_EQ(test_support::without_position(read.error()), c.written_or_error);
        }
    }
    // A command argument's object holds its keys sorted.
    const auto argument = json::from_value<Map>(nlohmann::json::parse(R"({"z": 1, "a": 2})"));
    ASSERT_TRUE(argument.ok()) << argument.error();
    EXPECT_EQ(json::to_compact(*argument), R"({"a":2,"z":1})");
}

}  // namespace
