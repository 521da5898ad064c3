/*
 * Checks how text is turned into token ids by building small vocabularies in memory, encoding with
 * them and decoding each id back to its piece. The byte-level kind is loaded from a GGUF image and
 * merges by the rank of a merge list; the raw-bytes kind has no such list and merges by token id.
 * Both first split the text into words, and the split limits which merges can happen. Where
 * messages matter, the log capture is created after loading, so it holds the output of encode
 * alone.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/tokenizer/tokenizer.h"
#include "core/tokenizer/unicode.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace {

using transcribe::Tokenizer;
using test_support::GgufWriter;
using Pieces = std::vector<std::string>;
using Merges = std::vector<std::pair<std::string, std::string>>;

// Raw bytes written in the GPT-2 byte map.
std::string gpt(const std::string& raw) {
    std::string out;
    // The cast matters where char is signed: byte 0xC3 would otherwise be a negative number.
    for (char b : raw) out += transcribe::unicode::byte_to_unicode(static_cast<uint8_t>(b));
    return out;
}

// Piece b is the single byte b, so ids 0 to 255 equal the byte values and pieces added by a test
// start at 256.
Pieces all_bytes() {
    Pieces pieces;
    for (int b = 0; b < 256; ++b) pieces.emplace_back(1, static_cast<char>(b));
    return pieces;
}

// A "gpt2" vocabulary of raw pieces and merges (written byte-mapped, as in a
// model file); `pre` null leaves the key out.
Tokenizer byte_level(const Pieces& pieces, const Merges& merges, const char* pre) {
    GgufWriter w;
    w.set_string("tokenizer.ggml.model", "gpt2");
    if (pre != nullptr) w.set_string("tokenizer.ggml.pre", pre);
    Pieces mapped;
    for (const std::string& p : pieces) mapped.push_back(gpt(p));
    w.set_strings("tokenizer.ggml.tokens", mapped);
    Pieces merge_lines;
    // A plain space can separate the halves because the byte map never produces one: a space
    // inside a piece is written as another character. The position of a line in the list is its
    // rank, lowest first.
    for (const auto& [l, r] : merges) merge_lines.push_back(gpt(l) + " " + gpt(r));
    if (!merges.empty()) w.set_strings("tokenizer.ggml.merges", merge_lines);
    Tokenizer tok;
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has one to
    // return.
    EXPECT_EQ(tok.load(w.gguf()), TRANSCRIBE_OK);
    return tok;
}

// Bypasses the GGUF loader and supplies no merges, so the order of the pieces alone decides what
// merges first.
Tokenizer raw_bytes(Pieces pieces) {
    Tokenizer tok;
    EXPECT_EQ(tok.load_decode_only_raw_bytes(std::move(pieces), {-1, -1, -1, -1}), TRANSCRIBE_OK);
    return tok;
}

// Each id decoded on its own.
Pieces pieces_of(const Tokenizer& tok, const std::vector<int32_t>& ids) {
    Pieces out;
    for (int32_t id : ids) out.push_back(tok.decode(&id, 1));
    return out;
}

Pieces plus(Pieces base, const Pieces& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

TEST(TokenizerEncode, ByteLevelMergesByRank) {
    struct Case {
        const char* name;
        Pieces extra;
        Merges merges;
        std::string text;
        Pieces expected;
    };
    // In "hello", "he" and "ll" are made first, then "hell", then "hello", each needing the
    // results before it. For "xyz" the merge gives "xy", which has no id, so it is put out as "x"
    // and "y". The accented letter starts as two symbols, one per byte, and stays so unless a
    // merge joins them.
    const Case cases[] = {
        {"equal ranks merge leftmost first", {"aa"}, {{"a", "a"}}, "aaa", {"aa", "a"}},
        {"equal ranks, four", {"aa"}, {{"a", "a"}}, "aaaa", {"aa", "aa"}},
        {"lower rank first", {"ab", "bc"}, {{"b", "c"}, {"a", "b"}}, "abc", {"a", "bc"}},
        {"lower rank first, reversed", {"ab", "bc"}, {{"a", "b"}, {"b", "c"}}, "abc", {"ab", "c"}},
        {"merged symbol not a piece falls back to characters", {}, {{"x", "y"}}, "xyz", {"x", "y", "z"}},
        {"words",
         {"he", "ll", "hell", "hello", " w", "or", " wor", "ld", " world"},
         {{"h", "e"}, {"l", "l"}, {"he", "ll"}, {"hell", "o"}, {" ", "w"}, {"o", "r"}, {" w", "or"}, {"l", "d"},
          {" wor", "ld"}},
         "hello world",
         {"hello", " world"}},
        {"multi-byte characters", {}, {{"a", "b"}}, "\xC3\xA9", {"\xC3", "\xA9"}},
        {"merged multi-byte character", {"\xC3\xA9"}, {{"\xC3", "\xA9"}}, "x\xC3\xA9", {"x", "\xC3\xA9"}},
    };
    for (const Case& c : cases) {
        const Tokenizer tok = byte_level(plus(all_bytes(), c.extra), c.merges, "gpt2");
        std::vector<int32_t> ids;
        ASSERT_EQ(tok.encode(c.text, ids), TRANSCRIBE_OK) << c.name;
        EXPECT_EQ(pieces_of(tok, ids), c.expected) << c.name;
    }
}

TEST(TokenizerEncode, PreTokenizerChoosesTheWords) {
    // The merges could join all five digits, so the outcome depends on the word split alone: gpt2
    // keeps the digit run whole, granite cuts it into groups of three, and qwen2 makes each digit
    // a word.
    const Pieces extra = {"12", "123", "45", "12345"};
    const Merges merges = {{"1", "2"}, {"12", "3"}, {"4", "5"}, {"123", "45"}};
    struct Case {
        const char* pre;
        Pieces expected;
        bool warns;
    };
    // An empty or absent name means qwen2 without a warning. Names are matched with case, so
    // "Qwen2" counts as unknown and warns, though the split is the same.
    const Case cases[] = {
        {"gpt2", {"12345"}, false},
        {"granite", {"123", "45"}, false},
        {"qwen2", {"1", "2", "3", "4", "5"}, false},
        {"", {"1", "2", "3", "4", "5"}, false},
        {nullptr, {"1", "2", "3", "4", "5"}, false},
        {"Qwen2", {"1", "2", "3", "4", "5"}, true},
        {"llama-bpe", {"1", "2", "3", "4", "5"}, true},
    };
    for (const Case& c : cases) {
        // A std::string must not be built from a null pointer, so the absent key gets a printable
        // name here.
        const std::string pre = c.pre == nullptr ? "(absent)" : c.pre;
        const Tokenizer tok = byte_level(plus(all_bytes(), extra), merges, c.pre);
        test_support::LogCapture log;
        std::vector<int32_t> ids;
        ASSERT_EQ(tok.encode("12345", ids), TRANSCRIBE_OK) << pre;
        EXPECT_EQ(pieces_of(tok, ids), c.expected) << pre;
        const auto lines = log.lines();
        if (c.warns) {
            ASSERT_EQ(lines.size(), 1u) << pre;  // once per call, not per word
            EXPECT_EQ(lines[0].first, TRANSCRIBE_LOG_WARN);
            EXPECT_EQ(lines[0].second,
                      "tokenizer.encode: unknown tokenizer.ggml.pre \"" + pre + "\"; falling back to qwen2");
        } else {
            EXPECT_TRUE(lines.empty()) << pre;
        }
    }
}

TEST(TokenizerEncode, ByteLevelRoundTrip) {
    // The piece made of a space and two bytes of a three-byte character lets a token end in the
    // middle of a character. Decoding must join raw bytes for the text to come back.
    const Pieces extra = {"th", "the", " the", "in", "ing", " \xE2\x80"};
    const Merges merges = {{"t", "h"}, {"th", "e"}, {" ", "the"}, {"i", "n"}, {"in", "g"}, {" ", "\xE2"},
                           {" \xE2", "\x80"}};
    const std::string texts[] = {
        "the thing is thinking",
        "  Mixed\ttext: caf\xC3\xA9 \xF0\x9F\x98\x80 1,234.5\xC2\xA0\xE4\xB8\xAD\xE6\x96\x87!!\r\n\n \xE2\x80\x83x",
        "I'M 12 they're\n\n\n",
        std::string("nul\0byte", 8),
    };
    for (const char* pre : {"gpt2", "qwen2", "granite"}) {
        const Tokenizer tok = byte_level(plus(all_bytes(), extra), merges, pre);
        for (const std::string& text : texts) {
            std::vector<int32_t> ids;
            ASSERT_EQ(tok.encode(text, ids), TRANSCRIBE_OK) << pre;
            EXPECT_EQ(tok.decode(ids.data(), static_cast<int32_t>(ids.size())), text) << pre;
        }
    }
}

TEST(TokenizerEncode, ByteLevelMissingCharacterFails) {
    Pieces pieces = {"a", "b", "ab"};
    // The vocabulary has no piece for a space. "ab" gets id 2, then the word " z" fails at its
    // first character, which the message shows in its byte-mapped form.
    const Tokenizer tok = byte_level(pieces, {{"a", "b"}}, "gpt2");
    test_support::LogCapture log;
    std::vector<int32_t> ids;
    EXPECT_EQ(tok.encode("ab z", ids), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "tokenizer.encode: byte-fallback piece not in vocab (\"\xC4\xA0\")"));
    EXPECT_EQ(ids, (std::vector<int32_t>{2}));  // ids before the failure stay
}

TEST(TokenizerEncode, RawBytesMergeByTokenId) {
    struct Case {
        const char* name;
        Pieces extra;  // ids from 256 on
        std::string text;
        Pieces expected;
    };
    // The adjacent pair whose joined bytes have the lowest id merges first. In "abcabc", "ab" is
    // 256 and beats "bc" at 257, so both halves become "ab" and "c", which then join as "abc",
    // 258.
    const Case cases[] = {
        {"lower id merges first", {"bc", "ab"}, "abc", {"a", "bc"}},
        {"lower id merges first, reversed", {"ab", "bc"}, "abc", {"ab", "c"}},
        {"merges continue on merged symbols", {"ab", "bc", "abc"}, "abcabc", {"abc", "abc"}},
        {"words from the GPT-2 split", {" t", "he", " the", "the"}, "the the", {"the", " the"}},
        {"multi-byte characters", {"\xC3\xA9"}, "\xC3\xA9t\xC3\xA9", {"\xC3\xA9", "t", "\xC3\xA9"}},
    };
    for (const Case& c : cases) {
        const Tokenizer tok = raw_bytes(plus(all_bytes(), c.extra));
        std::vector<int32_t> ids;
        ASSERT_EQ(tok.encode(c.text, ids), TRANSCRIBE_OK) << c.name;
        EXPECT_EQ(pieces_of(tok, ids), c.expected) << c.name;
    }
}

TEST(TokenizerEncode, RawBytesWithEveryByteEncodesAnyText) {
    const Tokenizer tok = raw_bytes(plus(all_bytes(), {"in", "ing", " \xF0\x9F"}));
    const std::string text = "singing \xF0\x9F\x98\x80 \xE4\xB8\xAD\r\n\t'll 42";
    std::vector<int32_t> ids;
    ASSERT_EQ(tok.encode(text, ids), TRANSCRIBE_OK);
    EXPECT_EQ(tok.decode(ids.data(), static_cast<int32_t>(ids.size())), text);
    // The round trip would also succeed with one token per byte, so this shows that merges really
    // took place.
    EXPECT_LT(ids.size(), text.size());
}

TEST(TokenizerEncode, RawBytesMissingByteFails) {
    const Tokenizer tok = raw_bytes({"a", "b", "ab"});
    test_support::LogCapture log;
    std::vector<int32_t> ids;
    // The accented letter belongs to the same word as "ab", so the failure comes partway through a
    // word, and the id already written for "ab" is kept.
    EXPECT_EQ(tok.encode("ab\xC3\xA9", ids), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "tokenizer.encode: byte 0xC3 not in vocab"));
    EXPECT_EQ(ids, (std::vector<int32_t>{2}));
}

TEST(TokenizerEncode, RawBytesPreTokenizer) {
    struct Case {
        const char* pre;  // null: the key is absent, so "qwen2"
        transcribe_status status;
    };
    // The raw-bytes kind accepts the gpt2 split or an empty name, but not qwen2. An absent key
    // stands for qwen2 and is refused, so here absent and empty differ.
    const Case cases[] = {{nullptr, TRANSCRIBE_ERR_INVALID_ARGUMENT},
                          {"qwen2", TRANSCRIBE_ERR_INVALID_ARGUMENT},
                          {"gpt2", TRANSCRIBE_OK},
                          {"", TRANSCRIBE_OK}};
    for (const Case& c : cases) {
        GgufWriter w;
        w.set_string("tokenizer.ggml.model", "char");
        if (c.pre != nullptr) w.set_string("tokenizer.ggml.pre", c.pre);
        w.set_strings("tokenizer.ggml.tokens", {"h", "i", "hi"});
        Tokenizer tok;
        // Loading succeeds in all four cases; an unsupported split is reported only when text is
        // encoded.
        ASSERT_EQ(tok.load(w.gguf()), TRANSCRIBE_OK);
        test_support::LogCapture log;
        std::vector<int32_t> ids;
        EXPECT_EQ(tok.encode("hi", ids), c.status) << tok.pre;
        if (c.status == TRANSCRIBE_OK) {
            EXPECT_EQ(ids, (std::vector<int32_t>{2}));
            EXPECT_TRUE(log.empty());
        } else {
            EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                                "tokenizer.encode: pretokenizer \"qwen2\" not supported with raw-bytes vocab"));
            // An empty text succeeds before the pre-tokenizer is consulted.
            EXPECT_EQ(tok.encode("", ids), TRANSCRIBE_OK);
        }
    }
}

TEST(TokenizerEncode, Refusals) {
    struct Case {
        const char* name;
        const char* model;
        bool merges;
        std::string text;
        transcribe_status status;
        const char* message;  // error line, or null for none
    };
    // The missing merge list is checked before the text, so "gpt2" without merges fails even on
    // empty text. The kinds that can't encode at all return their status without a log line.
    const Case cases[] = {
        {"unigram", "unigram", false, "ab", TRANSCRIBE_ERR_NOT_IMPLEMENTED, nullptr},
        {"bpe with merges", "bpe", true, "ab", TRANSCRIBE_ERR_NOT_IMPLEMENTED, nullptr},
        {"gpt2 without merges", "gpt2", false, "ab", TRANSCRIBE_ERR_GGUF_LOAD,
         "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable"},
        {"gpt2 without merges, empty text", "gpt2", false, "", TRANSCRIBE_ERR_GGUF_LOAD,
         "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable"},
        {"gpt2, empty text", "gpt2", true, "", TRANSCRIBE_OK, nullptr},
        {"char, empty text", "char", false, "", TRANSCRIBE_OK, nullptr},
    };
    for (const Case& c : cases) {
        GgufWriter w;
        w.set_string("tokenizer.ggml.model", c.model);
        w.set_strings("tokenizer.ggml.tokens", {"a", "b", "ab"});
        if (c.merges) w.set_strings("tokenizer.ggml.merges", {"a b"});
        Tokenizer tok;
        ASSERT_EQ(tok.load(w.gguf()), TRANSCRIBE_OK) << c.name;
        test_support::LogCapture log;
        // Filled beforehand to show that encode clears the output even when it refuses the call.
        std::vector<int32_t> ids = {7, 7};
        EXPECT_EQ(tok.encode(c.text, ids), c.status) << c.name;
        EXPECT_TRUE(ids.empty()) << c.name;
        if (c.message != nullptr) {
            EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << c.name;
        } else {
            EXPECT_TRUE(log.empty()) << c.name;
        }
    }

    // With no pieces at all the plain kind fails for any text, empty included.
    Tokenizer empty_plain;
    empty_plain.kind = Tokenizer::Kind::plain;
    std::vector<int32_t> ids = {1};
    EXPECT_EQ(empty_plain.encode("x", ids), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(empty_plain.encode("", ids), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(ids.empty());
}

// Malformed text leaves encode as an exception, not as a status, so callers need to handle both.
// The three texts have a lead byte without its continuation, a byte that never occurs in UTF-8,
// and a character cut off at the end. The raw-bytes kind throws too, although its vocabulary holds
// every byte.
TEST(TokenizerEncode, InvalidUtf8Throws) {
    const Tokenizer bytes = byte_level(all_bytes(), {{"a", "b"}}, "qwen2");
    const Tokenizer raw = raw_bytes(all_bytes());
    for (const std::string text : {"ab\xC3\x41", "\xFF", "x\xE4\xB8"}) {
        std::vector<int32_t> ids;
        EXPECT_THROW(bytes.encode(text, ids), std::invalid_argument);
        EXPECT_THROW(raw.encode(text, ids), std::invalid_argument);
    }
}

TEST(TokenizerEncode, SpecialSpellingIsOrdinaryText) {
    Tokenizer tok = byte_level(plus(all_bytes(), {"<|", "|>"}), {{"<", "|"}, {"|", ">"}}, "gpt2");
    // The id lies outside the vocabulary, so it could appear in the result only if encode matched
    // the special spelling.
    tok.add_special_piece("<|endoftext|>", 9999);
    std::vector<int32_t> ids;
    ASSERT_EQ(tok.encode("a<|endoftext|>", ids), TRANSCRIBE_OK);
    // The marker is encoded like other text: merges build "<|" and "|>", and the letters between
    // them stay single.
    EXPECT_EQ(pieces_of(tok, ids), (Pieces{"a", "<|", "e", "n", "d", "o", "f", "t", "e", "x", "t", "|>"}));
    for (int32_t id : ids) EXPECT_NE(id, 9999);
    EXPECT_EQ(tok.decode(ids.data(), static_cast<int32_t>(ids.size())), "a<|endoftext|>");
}

TEST(TokenizerEncode, ConcurrentCallsAgree) {
    const Tokenizer tok = byte_level(plus(all_bytes(), {"th", "the"}), {{"t", "h"}, {"th", "e"}}, "qwen2");
    const std::string text = "the other thing then the end";
    std::vector<int32_t> expected;
    ASSERT_EQ(tok.encode(text, expected), TRANSCRIBE_OK);
    // Sized before the threads start, so the references they hold stay valid. Each thread writes
    // to its own vector and shares only the const tokenizer and the text.
    std::vector<std::vector<int32_t>> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        threads.emplace_back([&tok, &text, &result] {
            for (int i = 0; i < 50; ++i) tok.encode(text, result);
        });
    }
    for (std::thread& t : threads) t.join();
    // Read after the joins, when no thread is writing any more. Each vector holds the ids of its
    // thread's last call, because encode clears its output first.
    for (const auto& result : results) EXPECT_EQ(result, expected);
}

}  // namespace
