/*
 * Checks label lookup and decoding to UTF-8 with tables of raw bytes and expected text. Lookup
 * turns a label into an Encoding or nothing; decode takes that value as a fallback, which a byte
 * order mark in the input overrides. Malformed input never fails a decode here but shows up as
 * U+FFFD in the text.
 */
#include "encoding/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using encoding::Encoding;
using namespace std::string_literals;

TEST(EncodingLabels, ResolveAsTheWebDoes) {
    struct Case {
        const char* label;
        std::optional<Encoding> encoding;
    };
    // Case and surrounding spaces, tabs, line feeds, form feeds and carriage returns are ignored,
    // but a space inside a label is not. Several labels share one encoding: "latin1" and
    // "us-ascii" both give windows-1252.
    const Case cases[] = {
        {"utf-8", Encoding::utf8},
        {"UTF8", Encoding::utf8},
        {" \t\nGBK\f\r", Encoding::gbk},
        {"gb2312", Encoding::gbk},
        {"GB18030", Encoding::gb18030},
        {"latin1", Encoding::windows_1252},
        {"ISO-8859-1", Encoding::windows_1252},
        {"us-ascii", Encoding::windows_1252},
        {"utf-16", Encoding::utf16le},
        {"unicodefffe", Encoding::utf16be},
        {"x-sjis", Encoding::shift_jis},
        {"ks_c_5601-1987", Encoding::euc_kr},
        {"iso-2022-kr", Encoding::replacement},
        {"logical", Encoding::iso_8859_8_i},
        {"x-user-defined", Encoding::x_user_defined},
        {"replacement", std::nullopt},  // not a label of its own encoding
        {"utf-7", std::nullopt},
        {"", std::nullopt},
        {"utf-8\v", std::nullopt},  // a vertical tab is no white space here
        {"gbk x", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encoding::for_label(c.label), c.encoding) << '"' << c.label << '"';
    }
    EXPECT_EQ(encoding::name(Encoding::shift_jis), "Shift_JIS");
    EXPECT_EQ(encoding::name(Encoding::x_user_defined), "x-user-defined");
}

TEST(EncodingDecode, DecodesEachFamilyToUtf8) {
    struct Case {
        std::string bytes;
        Encoding fallback;
        std::string text;
    };
    // UTF-16LE puts the low byte first, so 19 95 is U+9519. x-user-defined keeps ASCII and maps
    // 0x80 to 0xFF onto U+F780 to U+F7FF. The replacement encoding turns a whole non-empty input
    // into one U+FFFD, and empty input into nothing.
    const Case cases[] = {
        {"\xD3\xE0\xB6\xEE\xB2\xBB\xD7\xE3", Encoding::gbk, "余额不足"},
        // GBK decodes as gb18030, four-byte sequences included.
        {"\x95\x32\x82\x36", Encoding::gbk, "𠀀"},
        {"\x95\x32\x82\x36", Encoding::gb18030, "𠀀"},
        {"\x83\x65\x83\x58\x83\x67", Encoding::shift_jis, "テスト"},
        {"\xC7\xD1\xB1\xB9", Encoding::euc_kr, "한국"},
        {"\xC1\x63\xC5\xE9", Encoding::big5, "繁體"},
        {"\xC6\xFC\xCB\xDC", Encoding::euc_jp, "日本"},
        {"\x1B\x24\x42\x46\x7C\x4B\x5C\x1B\x28\x42", Encoding::iso_2022_jp, "日本"},
        {"\xF0\xD2\xC9\xD7\xC5\xD4", Encoding::koi8_r, "Привет"},
        {"\x80", Encoding::windows_1252, "€"},
        {"a\xAA\xBA", Encoding::iso_8859_16, "aȘș"},
        {"\x19\x95\xEF\x8B", Encoding::utf16le, "错误"},
        {"a\x80\xFF", Encoding::x_user_defined, "a\uF780\uF7FF"},
        {"anything", Encoding::replacement, "\uFFFD"},
        {"", Encoding::replacement, ""},
        {"", Encoding::gbk, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encoding::decode(c.bytes, c.fallback), c.text) << encoding::name(c.fallback);
    }
}

TEST(EncodingDecode, AByteOrderMarkWinsOverTheLabelAndIsDropped) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // The first two rows hold the same characters in opposite byte orders. Decoding each row with
    // two unrelated fallbacks shows that the mark alone decides.
    const Case cases[] = {
        {"\xFF\xFE\x19\x95\xEF\x8B", "错误"},
        {"\xFE\xFF\x95\x19\x8B\xEF", "错误"},
        {"\xEF\xBB\xBF\xE9\x94\x99", "错"},
        // Only the first mark goes.
        {"\xEF\xBB\xBF\xEF\xBB\xBFx", "\uFEFFx"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encoding::decode(c.bytes, Encoding::gbk), c.text);
        EXPECT_EQ(encoding::decode(c.bytes, Encoding::windows_1252), c.text);
    }
}

TEST(EncodingDecode, MalformedSequencesBecomeReplacementCharacters) {
    struct Case {
        std::string bytes;
        Encoding fallback;
        std::string text;
    };
    // "b" is a hex digit, so literals are split before it to keep it out of the escape. The s
    // suffix preserves embedded NULs; without it the unpaired surrogate's string would end at its
    // first byte and be empty.
    const Case cases[] = {
        {"a\xFF" "b", Encoding::utf8, "a\uFFFDb"},
        // A truncated sequence is one replacement, then the next character.
        {"\xE9\x94" "b", Encoding::utf8, "\uFFFDb"},
        {"\xE9\x94", Encoding::utf8, "\uFFFD"},
        // Surrogates are no UTF-8: each byte is malformed.
        {"\xED\xA0\x80", Encoding::utf8, "\uFFFD\uFFFD\uFFFD"},
        // A lone byte at the end of UTF-16.
        {"\x19\x95\xEF", Encoding::utf16le, "错\uFFFD"},
        // An unpaired surrogate.
        {"\x00\xD8" "a\x00"s, Encoding::utf16le, "\uFFFDa"},
        {"\xD3", Encoding::gbk, "\uFFFD"},
        {"\xFF", Encoding::gbk, "\uFFFD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encoding::decode(c.bytes, c.fallback), c.text) << encoding::name(c.fallback);
    }
}

}  // namespace
