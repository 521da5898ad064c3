/*
 * Checks the text helpers with tables: UTF-8 validity and repair, capitalising, counting and
 * cutting by code points, trimming, and quoting for debug output. Many inputs are written as byte
 * escapes so that broken sequences can be expressed. Repair is tied to the validity check, since
 * each repaired text must pass it.
 */
#include "utils/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8Validity, Table) {
    struct Case {
        const char* text;
        bool valid;
    };
    // Among the invalid rows, C0 AF is an overlong form, ED A0 80 encodes a surrogate, F4 90 80 80
    // lies above U+10FFFF, and the last row has a continuation byte without a lead byte.
    const Case cases[] = {
        {"", true},           {"wav", true},         {"\xc3\xa9", true},     {"\xe4\xb8\xad", true},
        {"\xf0\x9f\x98\x80", true}, {"\xff", false},  {"\xc3", false},         {"\xc0\xaf", false},
        {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false}, {"a\x80", false},
    };
    for (const Case& c : cases) EXPECT_EQ(utils::is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8Repair, BadBytesBecomeReplacementCharacters) {
    struct Case {
        const char* text;
        const char* repaired;
    };
    // EF BF BD is U+FFFD. The literal is split after \xff because a hex escape would otherwise
    // take the following "b" as another digit.
    const Case cases[] = {
        {"", ""},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"a\xff" "b", "a\xef\xbf\xbd" "b"},
        {"\xc3", "\xef\xbf\xbd"},                                // cut sequence
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate: each byte
        {"\xe4\xb8\xad\x80", "\xe4\xb8\xad\xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        const std::string repaired = utils::to_valid_utf8(c.text);
        EXPECT_EQ(repaired, c.repaired) << c.text;
        EXPECT_TRUE(utils::is_valid_utf8(repaired));
    }
}

TEST(Capitalize, Table) {
    struct Case {
        const char* word;
        const char* expected;
    };
    // The first character is raised and the rest lowered, so an invalid first byte stays while
    // "AB" after it becomes "ab". Non-ASCII letters count too: C3 A9 becomes C3 89.
    const Case cases[] = {
        {"", ""}, {"whisper", "Whisper"}, {"1.7b", "1.7b"}, {"\xc3\xa9t\xc3\xa9", "\xc3\x89t\xc3\xa9"},
        {"\xe6\xa8\xa1\xe5\x9e\x8b", "\xe6\xa8\xa1\xe5\x9e\x8b"}, {"\xff" "AB", "\xff" "ab"},
    };
    for (const Case& c : cases) EXPECT_EQ(utils::capitalize(c.word), c.expected) << c.word;
}

TEST(CharCount, CountsCodePointsAndCutsOnTheirBorders) {
    struct Case {
        const char* text;
        std::size_t chars;
        std::size_t first;
        const char* cut;
    };
    // Lengths are code points and not bytes: the third row has 7 bytes but 3 characters, and its
    // first character takes 3 bytes. Asking for more than there is gives the whole text.
    const Case cases[] = {
        {"", 0, 3, ""},
        {"abc", 3, 2, "ab"},
        {"\xe4\xb8\xad\xe6\x96\x87x", 3, 1, "\xe4\xb8\xad"},
        {"\xf0\x9f\x98\x80!", 2, 5, "\xf0\x9f\x98\x80!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(utils::char_count(c.text), c.chars);
        EXPECT_EQ(utils::first_chars(c.text, c.first), c.cut);
    }
}

TEST(TrimWhitespace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        const char* text;
        const char* trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"  a b  ", "a b"},
        {"\xe3\x80\x80\xe6\xb6\xa6\xe8\x89\xb2\xe3\x80\x80", "\xe6\xb6\xa6\xe8\x89\xb2"},  // U+3000 around
        {"\xc2\xa0x\xe2\x80\xaf", "x"},                  // U+00A0, U+202F
        {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},              // U+200B is no white space
        {"x\xff ", "x\xff"},                                // invalid bytes stay
    };
    for (const Case& c : cases) EXPECT_EQ(utils::trim_whitespace(c.text), c.trimmed) << c.text;
}

}  // namespace

namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
    struct Case {
        // A string_view with a given length is needed for the row that starts with a NUL, where a
        // C string would be empty.
        std::string_view text;
        const char* quoted;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"teh", R"("teh")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
        {std::string_view("\0\x01\x7f", 3), R"("\0\u{1}\u{7f}")"},
        {"张伟", "\"张伟\""},
    };
    for (const Case& c : cases) EXPECT_EQ(utils::debug_quoted(c.text), c.quoted);
}

}  // namespace
