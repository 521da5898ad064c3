/*
 * Reads dictionary settings from JSON, given as an object or as an array of values in field order,
 * and writes them back as compact JSON. The written text shows which defaults were filled in, and
 * bad input is checked by its exact error message.
 */
#include "dictionary/config.h"

#include <gtest/gtest.h>

#include "support/json_error.h"

namespace {

using dictionary::config::DictionaryEntry;
using dictionary::config::UserDictionary;

// The threshold is an f32, and 0.13 must come back in its short form; widened to a double it would
// print as 0.12999999523162842.
TEST(UserDictionary, MissingKeysTakeTheDefaultsAndAllFourAreWritten) {
    const auto read = json::from_text<UserDictionary>("{}");
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, UserDictionary{});
    EXPECT_EQ(json::to_compact(*read), R"({"enabled":false,"entries":[],"threshold":0.13,"rawText":null})");
}

TEST(UserDictionary, ReadsBothFormsAndWritesEntriesWhole) {
    struct Case {
        const char* text;
        const char* written;
    };
    // Reading is lenient where writing is not: the unknown key "note" is dropped, missing aliases
    // become an empty list and the integer 1 comes back as 1.0. In the array form, values left off
    // the end take their defaults, as in [true].
    const Case cases[] = {
        {R"({"enabled": true, "entries": [{"word": "Kafka", "aliases": ["卡夫卡", "kafka"]}, {"word": "Rust"}],
             "threshold": 1, "rawText": "Kafka (卡夫卡, kafka)\nRust", "note": 5})",
         R"({"enabled":true,"entries":[{"word":"Kafka","aliases":["卡夫卡","kafka"]},{"word":"Rust","aliases":[]}],)"
         R"("threshold":1.0,"rawText":"Kafka (卡夫卡, kafka)\nRust"})"},
        {R"({"rawText": null})", R"({"enabled":false,"entries":[],"threshold":0.13,"rawText":null})"},
        {R"([true])", R"({"enabled":true,"entries":[],"threshold":0.13,"rawText":null})"},
        {R"([true, [["w"], ["v", ["x"]]], 0.5, "t"])",
         R"({"enabled":true,"entries":[{"word":"w","aliases":[]},{"word":"v","aliases":["x"]}],)"
         R"("threshold":0.5,"rawText":"t"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = json::from_text<UserDictionary>(c.text);
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(json::to_compact(*read), c.written);
    }
}

TEST(UserDictionary, ReadErrors) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Leaving a key out is fine, but an explicit null is refused here, unlike for rawText. An
    // entry needs its word, so [] fails at length 0 while ["w"] is accepted above. Arrays with
    // more values than fields fail as trailing characters.
    const Case cases[] = {
        {R"({"enabled": null})", "invalid type: null, expected a boolean"},
        {R"({"entries": null})", "invalid type: null, expected a sequence"},
        {R"({"threshold": null})", "invalid type: null, expected f32"},
        {R"({"enabled": true, "enabled": false})", "duplicate field `enabled`"},
        {R"({"entries": [{"aliases": []}]})", "missing field `word`"},
        {R"({"entries": [{"word": "w", "aliases": null}]})", "invalid type: null, expected a sequence"},
        {R"({"entries": [{"word": "w", "aliases": ["a", 1]}]})", "invalid type: integer `1`, expected a string"},
        {R"({"entries": [[]]})", "invalid length 0, expected struct DictionaryEntry with 2 elements"},
        {R"({"entries": [["w", [], 1]]})", "trailing characters"},
        {R"([true, [], 0.13, null, 1])", "trailing characters"},
        {R"("on")", "invalid type: string \"on\", expected struct UserDictionary"},
    };
    for (const Case& c : cases) test_support::expect_read_error<UserDictionary>(c.text, c.error);
}

}  // namespace
