/*
 * Checks the code-point flags, the UTF-8 conversion, the GPT-2 byte map and the three
 * pretokenizers built on them. The layers are tested from the bottom up: the range table and
 * whitespace set, then decoding and encoding, then the mapping between bytes and characters, then
 * whole splits. Expected splits are written as readable raw text and passed through mapped() where
 * a function returns byte-mapped pieces. Malformed UTF-8 is reported by std::invalid_argument,
 * from the decoder and from the splitters alike.
 */
#include "core/tokenizer/unicode.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/tokenizer/transcribe_unicode_data.h"

namespace {

using transcribe::unicode::byte_to_unicode;
using transcribe::unicode::cpt_from_utf8;
using transcribe::unicode::cpt_to_utf8;
using transcribe::unicode::cpts_from_utf8;
using transcribe::unicode::flags_from_cpt;
using transcribe::unicode::len_utf8;
using transcribe::unicode::unicode_to_byte;
namespace data = transcribe::unicode::data;

using Pieces = std::vector<std::string>;

// The pieces written in the GPT-2 byte map.
Pieces mapped(const Pieces& pieces) {
    // Works byte by byte, not by character, so a multi-byte character becomes several mapped
    // characters. " hi" turns into U+0120, h, i.
    Pieces out;
    for (const std::string& piece : pieces) {
        std::string m;
        for (char b : piece) m += byte_to_unicode(static_cast<uint8_t>(b));
        out.push_back(m);
    }
    return out;
}

TEST(UnicodeFlags, ClassOfCodePoints) {
    struct Case {
        uint32_t cpt;
        uint16_t flags;
    };
    // A value is one category bit, plus 0x100 for whitespace: a space is 0x008 + 0x100 = 0x108,
    // and a line feed is 0x080 + 0x100 = 0x180. An unassigned code point such as 0x0378 has the
    // bit 0x001, whereas anything from 0x110000 up has no bit at all.
    const Case cases[] = {
        {0x0020, 0x108},   {0x000A, 0x180},  {'A', 0x004},     {'7', 0x002},     {'\'', 0x020},
        {0x1F600, 0x040},  {0x0378, 0x001},  {0xFFFF, 0x001},  {0x00B2, 0x002},  {0x2160, 0x002},
        {0x4E00, 0x004},   {0x00A0, 0x108},  {0x2028, 0x108},  {0x3000, 0x108},  {0x0300, 0x010},
        {'!', 0x020},      {'.', 0x020},     {'-', 0x020},     {'_', 0x020},     {'$', 0x040},
        {'+', 0x040},      {0x0000, 0x080},  {0x001F, 0x080},  {0x007F, 0x080},  {0x0085, 0x180},
        {0x00AD, 0x080},   {0xD800, 0x080},  {0xE000, 0x080},  {0x0009, 0x180},  {0x1680, 0x108},
        {0x20000, 0x004},  {0x10FFFD, 0x080}, {0x10FFFF, 0x001}, {0x110000, 0},   {0x1FFFFF, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(flags_from_cpt(c.cpt), c.flags) << std::hex << c.cpt;
}

TEST(UnicodeFlags, RangeTableIsWellFormed) {
    ASSERT_GT(data::ranges_flags_count, 2u);
    EXPECT_EQ(data::ranges_flags[0].first, 0u);
    // An end marker: its first value is one past the last code point, 0x10FFFF. Each real range
    // ends where the next begins, so the last real one needs this entry to have an end.
    const data::RangeFlags& last = data::ranges_flags[data::ranges_flags_count - 1];
    EXPECT_EQ(last.first, 0x110000u);
    EXPECT_EQ(last.flags, 0);
    // Stops before the end marker, so reading i + 1 stays in bounds. Strictly rising starts mean
    // no range is empty or out of order. The test flags & (flags - 1) clears the lowest set bit:
    // 0x08 & 0x07 is 0, while two bits such as 0x0C & 0x0B leave 0x08. The 0x80 cap means the
    // whitespace bit 0x100 is not stored in this table.
    for (size_t i = 0; i + 1 < data::ranges_flags_count; ++i) {
        const data::RangeFlags& r = data::ranges_flags[i];
        EXPECT_LT(r.first, data::ranges_flags[i + 1].first) << i;
        EXPECT_EQ(r.zero, 0) << i;
        // Exactly one category bit, and neighbours differ (the table is compact).
        EXPECT_TRUE(r.flags != 0 && (r.flags & (r.flags - 1)) == 0 && r.flags <= 0x80) << i;
        EXPECT_NE(r.flags, data::ranges_flags[i + 1].flags) << i;
    }
}

TEST(UnicodeFlags, WhitespaceSetAndFlags) {
    const std::vector<uint32_t> expected = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                            0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                            0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                            0x2029, 0x202F, 0x205F, 0x3000};
    // Equal size together with every expected member present makes the two sets equal, so an extra
    // code point is caught as well.
    EXPECT_EQ(data::set_whitespace.size(), expected.size());
    for (uint32_t c : expected) {
        EXPECT_EQ(data::set_whitespace.count(c), 1u) << std::hex << c;
        EXPECT_NE(flags_from_cpt(c) & transcribe::unicode::CPT_WHITESPACE, 0) << std::hex << c;
    }
    // U+200B comes right after U+200A, the end of a whitespace run, and must stay outside it.
    EXPECT_EQ(flags_from_cpt(0x200B) & transcribe::unicode::CPT_WHITESPACE, 0);
}

// The length comes from the lead byte alone and is no validity check: a continuation byte gives 1
// and 0xFF gives 4, though cpt_from_utf8 rejects both as lead bytes.
TEST(UnicodeUtf8, LeadByteLength) {
    struct Case {
        unsigned char lead;
        size_t length;
    };
    const Case cases[] = {{0x00, 1}, {'a', 1}, {0x7F, 1}, {0x80, 1}, {0xBF, 1}, {0xC0, 2},
                          {0xDF, 2}, {0xE0, 3}, {0xEF, 3}, {0xF0, 4}, {0xFF, 4}};
    for (const Case& c : cases) EXPECT_EQ(len_utf8(static_cast<char>(c.lead)), c.length) << int(c.lead);
}

TEST(UnicodeUtf8, EncodeAndDecode) {
    struct Case {
        uint32_t cpt;
        std::string utf8;
    };
    // The first and last code point of each encoded length. NUL is built with a count because the
    // literal "\0" would convert to an empty string. The surrogate 0xD800 is encoded and decoded
    // like any other value.
    const Case cases[] = {
        {0x00, std::string(1, '\0')}, {0x41, "A"},           {0x7F, "\x7F"},         {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},          {0x800, "\xE0\xA0\x80"}, {0xD800, "\xED\xA0\x80"}, {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"}, {0x1F600, "\xF0\x9F\x98\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cpt_to_utf8(c.cpt), c.utf8) << std::hex << c.cpt;
        // Passed by reference: it is the start position on entry and the position after the
        // character on return, which is how a caller steps through a text.
        uint64_t offset = 0;
        EXPECT_EQ(cpt_from_utf8(c.utf8, offset), c.cpt) << std::hex << c.cpt;
        EXPECT_EQ(offset, c.utf8.size());
    }
    EXPECT_EQ(cpts_from_utf8("a\xC3\xA9\xE4\xB8\x80"), (std::vector<uint32_t>{'a', 0xE9, 0x4E00}));
    EXPECT_TRUE(cpts_from_utf8("").empty());
}

TEST(UnicodeUtf8, DecodeFromOffsetAdvances) {
    const std::string text = "x\xC3\xA9y";
    uint64_t offset = 1;
    EXPECT_EQ(cpt_from_utf8(text, offset), 0xE9u);
    EXPECT_EQ(offset, 3u);
    EXPECT_EQ(cpt_from_utf8(text, offset), static_cast<uint32_t>('y'));
    EXPECT_EQ(offset, 4u);
}

TEST(UnicodeUtf8, OverlongFormsAreAccepted) {
    uint64_t offset = 0;
    // C0 80 carries the value 0 in two bytes, and F7 BF BF BF fills all 21 payload bits, giving
    // 0x1FFFFF. Decoding checks the byte pattern, not the shortest form or the upper limit; that
    // limit is enforced by cpt_to_utf8.
    EXPECT_EQ(cpt_from_utf8("\xC0\x80", offset), 0u);
    offset = 0;
    EXPECT_EQ(cpt_from_utf8("\xF7\xBF\xBF\xBF", offset), 0x1FFFFFu);
}

TEST(UnicodeUtf8, MalformedInputThrows) {
    struct Case {
        std::string text;
        const char* message;
    };
    // A truncated character and a wrong continuation byte give the same message, named after the
    // length the lead byte announces. Stray continuation bytes and leads from F8 up have a message
    // of their own.
    const Case cases[] = {
        {"\xC3\x41", "transcribe::unicode: malformed UTF-8 (2-byte)"},
        {"\xC3", "transcribe::unicode: malformed UTF-8 (2-byte)"},
        {"\xE4\xB8", "transcribe::unicode: malformed UTF-8 (3-byte)"},
        {"\xE4\x41\x80", "transcribe::unicode: malformed UTF-8 (3-byte)"},
        {"\xF0\x9F\x98", "transcribe::unicode: malformed UTF-8 (4-byte)"},
        {"\xF0\x9F\x98\xC0", "transcribe::unicode: malformed UTF-8 (4-byte)"},
        {"\x80", "transcribe::unicode: malformed UTF-8 lead byte"},
        {"\xBF\x80", "transcribe::unicode: malformed UTF-8 lead byte"},
        {"\xF8\x80\x80\x80", "transcribe::unicode: malformed UTF-8 lead byte"},
        {"\xFF", "transcribe::unicode: malformed UTF-8 lead byte"},
    };
    for (const Case& c : cases) {
        uint64_t offset = 0;
        // A try block rather than EXPECT_THROW, since the message is compared too. ADD_FAILURE
        // covers a call that returns normally.
        try {
            cpt_from_utf8(c.text, offset);
            ADD_FAILURE() << "no throw for " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_THROW(cpts_from_utf8("ok" + c.text), std::invalid_argument);
    }
    try {
        cpt_to_utf8(0x110000);
        ADD_FAILURE() << "no throw above U+10FFFF";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "transcribe::unicode: codepoint out of range");
    }
}

TEST(UnicodeByteMap, GptCharacters) {
    struct Case {
        std::string ch;
        int byte;
    };
    // Bytes that don't stand for themselves get characters from U+0100 upward in byte order, so
    // byte 32 is U+0120 and byte 173, the 68th, is U+0100 + 67 = U+0143. Input that isn't exactly
    // one mapped character gives -1 and doesn't throw, even when it is malformed UTF-8.
    const Case cases[] = {
        {"\xC4\xA0", 32},       // U+0120
        {"\xC4\x8A", 10},       // U+010A
        {"\xC4\x80", 0},        // U+0100
        {"\xC5\x83", 173},      // U+0143, the last remapped byte
        {"!", 33},   {"~", 126}, {"\xC2\xA1", 161}, {"\xC3\xBF", 255},
        {" ", -1},              // a space is not a GPT-2 character
        {"\xC2\xAD", -1},       // U+00AD is remapped, so not a character itself
        {"ab", -1},  {"", -1},  {"\xFF", -1}, {"\xC4", -1}, {"\xE2\x82\xAC", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(unicode_to_byte(c.ch), c.byte) << c.ch;
}

// Getting every byte back from its character shows that no two bytes share one. The 68 remapped
// bytes are 0 to 32 (33), 127 to 160 (34) and 173.
TEST(UnicodeByteMap, IsABijectionOverBytes) {
    int remapped = 0;
    for (int b = 0; b < 256; ++b) {
        const std::string& ch = byte_to_unicode(static_cast<uint8_t>(b));
        EXPECT_EQ(unicode_to_byte(ch), b);
        uint64_t offset = 0;
        if (cpt_from_utf8(ch, offset) >= 0x100) ++remapped;
    }
    EXPECT_EQ(remapped, 68);
}

// Spaces, tabs and line feeds are written out in the texts below.
struct SplitCase {
    std::string text;
    // Contractions match in lower case only, so "I'M" falls into three pieces. One space may lead
    // a word, a number or punctuation, and a whitespace run gives up its last character when text
    // follows: three spaces and x become two spaces and " x".
    Pieces gpt2;
    // Contractions match in either case, each digit is a piece of its own, and a space doesn't
    // join a number. One character such as a tab or "!" may lead a word, and punctuation takes the
    // line feeds after it.
    Pieces qwen2;
    // Like qwen2 in these cases except for digits, which are grouped by up to three from the left:
    // 12345 becomes 123 and 45.
    Pieces granite;
};

const SplitCase split_cases[] = {
    {"Hello world's  end",
     {"Hello", " world", "'s", " ", " end"},
     {"Hello", " world", "'s", " ", " end"},
     {"Hello", " world", "'s", " ", " end"}},
    {"   x", {"  ", " x"}, {"  ", " x"}, {"  ", " x"}},
    {"ab   ", {"ab", "   "}, {"ab", "   "}, {"ab", "   "}},
    {"a   b", {"a", "  ", " b"}, {"a", "  ", " b"}, {"a", "  ", " b"}},
    {"I'M 12", {"I", "'", "M", " 12"}, {"I", "'M", " ", "1", "2"}, {"I", "'M", " ", "12"}},
    {"\tword", {"\t", "word"}, {"\tword"}, {"\tword"}},
    {"a!b", {"a", "!", "b"}, {"a", "!b"}, {"a", "!b"}},
    {"12345 67", {"12345", " 67"}, {"1", "2", "3", "4", "5", " ", "6", "7"}, {"123", "45", " ", "67"}},
    {"a!\n\nb", {"a", "!", "\n", "\n", "b"}, {"a", "!\n\n", "b"}, {"a", "!\n\n", "b"}},
    {"  \n  x", {"  \n ", " x"}, {"  \n", " ", " x"}, {"  \n", " ", " x"}},
    {"they're we'll I'd", {"they", "'re", " we", "'ll", " I", "'d"},
     {"they", "'re", " we", "'ll", " I", "'d"}, {"they", "'re", " we", "'ll", " I", "'d"}},
    {"X'VE'Ll", {"X", "'", "VE", "'", "Ll"}, {"X", "'VE", "'Ll"}, {"X", "'VE", "'Ll"}},
    {"a ", {"a", " "}, {"a", " "}, {"a", " "}},
    {"x ?!", {"x", " ?!"}, {"x", " ?!"}, {"x", " ?!"}},
    {"\r\n\r\nHi", {"\r\n\r", "\n", "Hi"}, {"\r\n\r\n", "Hi"}, {"\r\n\r\n", "Hi"}},
    {"caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87", {"caf\xC3\xA9", " \xE4\xB8\xAD\xE6\x96\x87"},
     {"caf\xC3\xA9", " \xE4\xB8\xAD\xE6\x96\x87"}, {"caf\xC3\xA9", " \xE4\xB8\xAD\xE6\x96\x87"}},
};

TEST(UnicodePretokenize, SplitsByEachPattern) {
    for (const SplitCase& c : split_cases) {
        // The raw variant must cut at the same places as pretokenize_gpt2, so both are checked
        // against one column.
        EXPECT_EQ(transcribe::unicode::pretokenize_gpt2_raw_bytes(c.text), c.gpt2) << c.text;
        EXPECT_EQ(transcribe::unicode::pretokenize_gpt2(c.text), mapped(c.gpt2)) << c.text;
        EXPECT_EQ(transcribe::unicode::pretokenize_qwen2(c.text), mapped(c.qwen2)) << c.text;
        EXPECT_EQ(transcribe::unicode::pretokenize_granite(c.text), mapped(c.granite)) << c.text;
    }
}

// F4 90 80 80 decodes to 0x110000, one past the last code point. The decoder alone accepts it, so
// the exception comes from building the piece.
TEST(UnicodePretokenize, OutOfRangeCodePointThrowsWhenWritten) {
    // Decodes (a 4-byte form above U+10FFFF) but has no UTF-8 encoding to write.
    EXPECT_THROW(transcribe::unicode::pretokenize_gpt2_raw_bytes("a\xF4\x90\x80\x80"), std::invalid_argument);
    EXPECT_THROW(transcribe::unicode::pretokenize_qwen2("a\xF4\x90\x80\x80"), std::invalid_argument);
}

TEST(UnicodePretokenize, ByteMapsPieces) {
    const Pieces pieces = transcribe::unicode::pretokenize_gpt2(" hi");
    // ASSERT, because the next line reads pieces[0].
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(transcribe::unicode::cpts_from_utf8(pieces[0]), (std::vector<uint32_t>{0x120, 'h', 'i'}));
    EXPECT_EQ(transcribe::unicode::pretokenize_gpt2_raw_bytes(" hi"), Pieces{" hi"});
    // Multi-byte characters are written byte by byte: é is C3 A9.
    EXPECT_EQ(transcribe::unicode::pretokenize_qwen2("\xC3\xA9"), Pieces{"\xC3\x83\xC2\xA9"});
}

TEST(UnicodePretokenize, PiecesConcatenateToTheText) {
    // Mixes scripts, emoji, a combining mark, digits, controls and several kinds of whitespace, so
    // that many branches of the patterns are reached. The literal is cut before "end's" because
    // the e would otherwise be read as part of the escape \x83.
    const std::string text =
        "  Mixed\ttext: caf\xC3\xA9 \xF0\x9F\x98\x80\xF0\x9F\x98\x80 x\xCC\x81 1,234.5\xC2\xA0"
        "\xE4\xB8\xAD\xE6\x96\x87!!\r\n\n  \xE2\x80\x83" "end's 'LL\xC2\x85 \x7F";
    using Fn = Pieces (*)(std::string_view);
    const Fn mapped_fns[] = {transcribe::unicode::pretokenize_gpt2, transcribe::unicode::pretokenize_qwen2,
                             transcribe::unicode::pretokenize_granite};
    // The map works on single bytes, so mapping the whole text equals joining the mapped pieces,
    // wherever the cuts fall. A dropped, repeated or reordered byte would show as a difference.
    std::string expected;
    for (char b : text) expected += byte_to_unicode(static_cast<uint8_t>(b));
    for (Fn fn : mapped_fns) {
        std::string joined;
        for (const std::string& piece : fn(text)) {
            EXPECT_FALSE(piece.empty());
            joined += piece;
        }
        EXPECT_EQ(joined, expected);
    }
    std::string joined;
    for (const std::string& piece : transcribe::unicode::pretokenize_gpt2_raw_bytes(text)) joined += piece;
    EXPECT_EQ(joined, text);
}

TEST(UnicodePretokenize, EmptyAndInvalidText) {
    using Fn = Pieces (*)(std::string_view);
    const Fn fns[] = {transcribe::unicode::pretokenize_gpt2, transcribe::unicode::pretokenize_qwen2,
                      transcribe::unicode::pretokenize_granite, transcribe::unicode::pretokenize_gpt2_raw_bytes};
    for (Fn fn : fns) {
        EXPECT_TRUE(fn("").empty());
        // Valid text before the bad bytes makes no difference: the call throws and returns no
        // partial list of pieces.
        EXPECT_THROW(fn("ok \xC3\x41"), std::invalid_argument);
        EXPECT_THROW(fn("\xFF"), std::invalid_argument);
    }
}

}  // namespace
