#include "utils/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8Validity, Table) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},           {"wav", true},         {"\xc3\xa9", true},     {"\xe4\xb8\xad", true},
        {"\xf0\x9f\x98\x80", true}, {"\xff", false},  {"\xc3", false},         {"\xc0\xaf", false},
        {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false}, {"a\x80", false},
    };
    for (const Case& c : cases) EXPECT_EQ(utils::is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Capitalize, Table) {
    struct Case {
        const char* word;
        const char* expected;
    };
    const Case cases[] = {
        {"", ""}, {"whisper", "Whisper"}, {"1.7b", "1.7b"}, {"\xc3\xa9t\xc3\xa9", "\xc3\x89t\xc3\xa9"},
        {"\xe6\xa8\xa1\xe5\x9e\x8b", "\xe6\xa8\xa1\xe5\x9e\x8b"}, {"\xff" "AB", "\xff" "ab"},
    };
    for (const Case& c : cases) EXPECT_EQ(utils::capitalize(c.word), c.expected) << c.word;
}

}  // namespace
