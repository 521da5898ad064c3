#include <gtest/gtest.h>

#include <string>

#include "tonvera/text.h"

namespace {

TEST(Utf8Lossy, InvalidSequencesBecomeReplacementCharacters) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"\xE4\xBD\xA0\xE5\xA5\xBD", "\xE4\xBD\xA0\xE5\xA5\xBD"},  // two CJK characters
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                  // four bytes
        {"a\xFF" "b", "a" + r + "b"},
        {"\xC3", r},                        // cut short at the end
        {"\xE4\xBD" "x", r + "x"},          // one replacement for a cut sequence
        {"\xC0\xAF", r + r},                // overlong lead
        {"\xED\xA0\x80", r + r + r},        // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\x80\x80", r + r},
    };
    for (const Case& c : cases) EXPECT_EQ(tonvera::text::from_utf8_lossy(c.bytes), c.text) << c.bytes;
}

TEST(Utf8Lossy, NullCText) { EXPECT_EQ(tonvera::text::from_c_lossy(nullptr), ""); }

}  // namespace
