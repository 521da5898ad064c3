#include "json/write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

struct FloatCase {
    float number;
    const char* text;
};

const FloatCase kFloatCases[] = {
    {0.7f, "0.7"},
    {0.1f, "0.1"},
    {0.13f, "0.13"},
    {0.92f, "0.92"},
    {1.0f, "1.0"},
    {-2.5f, "-2.5"},
    {0.0f, "0.0"},
    {-0.0f, "-0.0"},
    {1e-7f, "1e-7"},
    {1e-6f, "0.000001"},
    {1.5e-7f, "1.5e-7"},
    {3.4028235e38f, "3.4028235e38"},
    {1024.0f, "1024.0"},
    {123456.0f, "123456.0"},
    {1e12f, "1000000000000.0"},
    {1e13f, "1e13"},
    {16777216.0f, "16777216.0"},
    {std::numeric_limits<float>::denorm_min(), "1e-45"},
};

TEST(JsonWrite, FloatsAreTheShortestTextOfTheir32BitValue) {
    for (const FloatCase& c : kFloatCases) {
        SCOPED_TRACE(c.text);
        const std::string text = json::format_float(c.number);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(std::strtof(text.c_str(), nullptr), c.number);
    }
}

TEST(JsonWrite, DoublesAndNonFiniteNumbers) {
    EXPECT_EQ(json::format_double(0.7), "0.7");
    EXPECT_EQ(json::format_double(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(json::format_double(1e16), "1e16");
    EXPECT_EQ(json::format_double(1e15), "1000000000000000.0");
    EXPECT_EQ(json::format_double(1e-5), "0.00001");
    EXPECT_EQ(json::format_double(1e-6), "1e-6");
    EXPECT_EQ(json::format_float(std::nanf("")), "null");
    EXPECT_EQ(json::format_double(-std::numeric_limits<double>::infinity()), "null");
}

json::Value sample() {
    json::Object inner{json::Member{"idle_timeout", json::Value::unsigned_integer(300), {}}};
    return json::Value(json::Object{
        json::Member{"name", json::Value("轻度润色 \"q\" \\ \n\x01"), {}},
        json::Member{"list", json::Value(json::Array{json::Value::integer(-1), json::Value(true)}), {}},
        json::Member{"empty_list", json::Value(json::Array{}), {}},
        json::Member{"empty_map", json::Value(json::Object{}), {}},
        json::Member{"nested", json::Value(std::move(inner)), {}},
        json::Member{"temperature", json::Value(json::Float{0.7f, true}), {}},
        json::Member{"none", json::Value(nullptr), {}},
    });
}

TEST(JsonWrite, PrettyLayout) {
    EXPECT_EQ(json::write_pretty(sample()),
              "{\n"
              "  \"name\": \"轻度润色 \\\"q\\\" \\\\ \\n\\u0001\",\n"
              "  \"list\": [\n"
              "    -1,\n"
              "    true\n"
              "  ],\n"
              "  \"empty_list\": [],\n"
              "  \"empty_map\": {},\n"
              "  \"nested\": {\n"
              "    \"idle_timeout\": 300\n"
              "  },\n"
              "  \"temperature\": 0.7,\n"
              "  \"none\": null\n"
              "}");
}

TEST(JsonWrite, CompactLayout) {
    EXPECT_EQ(json::write_compact(sample()),
              "{\"name\":\"轻度润色 \\\"q\\\" \\\\ \\n\\u0001\",\"list\":[-1,true],\"empty_list\":[],"
              "\"empty_map\":{},\"nested\":{\"idle_timeout\":300},\"temperature\":0.7,\"none\":null}");
}

TEST(JsonWrite, InvalidUtf8IsReplacedNotFatal) {
    EXPECT_EQ(json::quote("a\xff" "b"), "\"a\xEF\xBF\xBD" "b\"");
}

}  // namespace
