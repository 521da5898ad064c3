/*
 * Checks how a Tokenizer is filled from GGUF metadata and how it then looks up and decodes pieces.
 * Cases build a vocabulary with GgufWriter, often base_keys plus one edit, hand w.gguf() to load,
 * and compare the status, the logged error and the public fields. One case goes through a real
 * file, and load_decode_only_raw_bytes is tested as a way in without GGUF. Ids are positions in
 * the token list, so the order of the strings in a case fixes the expected numbers. Loading starts
 * the tokenizer over, so special pieces have to be added after it.
 */
#include "core/tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/limits.h"
#include "core/tokenizer/unicode.h"
#include "gguf.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace {

using transcribe::Tokenizer;
using test_support::GgufWriter;

// A minimal valid vocabulary; cases then change one key.
void base_keys(GgufWriter& w, const std::string& model = "unigram") {
    // Four tokens, so ids run from 0 to 3. The status table counts on that: its messages say "one
    // per token (4)", four scores or types pass, and three or five are refused. A token added here
    // changes those cases.
    w.set_string("tokenizer.ggml.model", model);
    w.set_strings("tokenizer.ggml.tokens", {"<unk>", "a", "b", "ab"});
}

// Each case edits the base vocabulary and loads it into a new Tokenizer. A refusal must give both
// the status and the exact error line; a success must log nothing. An unsupported model name is
// TRANSCRIBE_ERR_NOT_IMPLEMENTED, while an absent required key, a wrong type or a wrong count is
// TRANSCRIBE_ERR_GGUF_LOAD.
TEST(TokenizerLoad, StatusOfEachKey) {
    struct Case {
        const char* name;
        // Runs after base_keys, so it starts from valid keys and can add, replace or remove them.
        // A remove chained with a set brings the key back under another type.
        std::function<void(GgufWriter&)> edit;
        transcribe_status status;
        const char* message;  // the refusal's error line
    };
    const Case cases[] = {
        {"minimal", [](GgufWriter&) {}, TRANSCRIBE_OK, ""},
        {"model absent", [](GgufWriter& w) { w.remove("tokenizer.ggml.model"); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "tokenizer: required KV \"tokenizer.ggml.model\" missing or wrong type"},
        {"model not a string", [](GgufWriter& w) { w.remove("tokenizer.ggml.model").set_u32("tokenizer.ggml.model", 1); },
         TRANSCRIBE_ERR_GGUF_LOAD, "tokenizer: required KV \"tokenizer.ggml.model\" missing or wrong type"},
        {"model unknown", [](GgufWriter& w) { w.set_string("tokenizer.ggml.model", "wordpiece"); },
         TRANSCRIBE_ERR_NOT_IMPLEMENTED, "tokenizer: unsupported tokenizer model \"wordpiece\""},
        {"model in upper case", [](GgufWriter& w) { w.set_string("tokenizer.ggml.model", "GPT2"); },
         TRANSCRIBE_ERR_NOT_IMPLEMENTED, "tokenizer: unsupported tokenizer model \"GPT2\""},
        {"pre not a string", [](GgufWriter& w) { w.set_i32("tokenizer.ggml.pre", 2); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "tokenizer: optional KV \"tokenizer.ggml.pre\" has wrong type"},
        {"tokens absent", [](GgufWriter& w) { w.remove("tokenizer.ggml.tokens"); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "tokenizer: required KV \"tokenizer.ggml.tokens\" missing or wrong type"},
        {"tokens empty", [](GgufWriter& w) { w.set_strings("tokenizer.ggml.tokens", {}); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "tokenizer: KV \"tokenizer.ggml.tokens\" holds no tokens"},
        {"tokens not strings", [](GgufWriter& w) { w.remove("tokenizer.ggml.tokens").set_i32s("tokenizer.ggml.tokens", {1}); },
         TRANSCRIBE_ERR_GGUF_LOAD, "tokenizer: required KV \"tokenizer.ggml.tokens\" missing or wrong type"},
        // More pieces than any real vocabulary: refused before they are copied.
        {"tokens beyond the limit",
         [](GgufWriter& w) {
             // With max_vocab at 1048576 this makes 1048577 strings. The expected message spells
             // out both numbers, so a new limit needs a new message here too.
             w.set_strings("tokenizer.ggml.tokens", std::vector<std::string>(transcribe::limits::max_vocab + 1, "a"));
         },
         TRANSCRIBE_ERR_GGUF_LOAD,
         "tokenizer: KV \"tokenizer.ggml.tokens\" holds 1048577 entries, above the limit 1048576"},
        {"scores match", [](GgufWriter& w) { w.set_f32s("tokenizer.ggml.scores", {0, -1, -2, -3}); }, TRANSCRIBE_OK,
         ""},
        {"scores one short", [](GgufWriter& w) { w.set_f32s("tokenizer.ggml.scores", {0, -1, -2}); },
         TRANSCRIBE_ERR_GGUF_LOAD,
         "tokenizer: KV \"tokenizer.ggml.scores\" holds 3 entries, one per token (4) expected"},
        {"scores not float", [](GgufWriter& w) { w.set_i32s("tokenizer.ggml.scores", {0, 1, 2, 3}); },
         TRANSCRIBE_ERR_GGUF_LOAD, "tokenizer: optional KV \"tokenizer.ggml.scores\" has wrong type"},
        {"scores not an array", [](GgufWriter& w) { w.set_f32("tokenizer.ggml.scores", 0); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "tokenizer: optional KV \"tokenizer.ggml.scores\" has wrong type"},
        {"types match", [](GgufWriter& w) { w.set_i32s("tokenizer.ggml.token_type", {2, 1, 1, 3}); }, TRANSCRIBE_OK,
         ""},
        {"types one long", [](GgufWriter& w) { w.set_i32s("tokenizer.ggml.token_type", {2, 1, 1, 1, 1}); },
         TRANSCRIBE_ERR_GGUF_LOAD,
         "tokenizer: KV \"tokenizer.ggml.token_type\" holds 5 entries, one per token (4) expected"},
        {"types not int32", [](GgufWriter& w) { w.set_f32s("tokenizer.ggml.token_type", {2, 1, 1, 3}); },
         TRANSCRIBE_ERR_GGUF_LOAD, "tokenizer: optional KV \"tokenizer.ggml.token_type\" has wrong type"},
        {"merges not strings", [](GgufWriter& w) { w.set_i32s("tokenizer.ggml.merges", {1}); },
         TRANSCRIBE_ERR_GGUF_LOAD, "tokenizer: optional KV \"tokenizer.ggml.merges\" has wrong type"},
        {"bos as uint32", [](GgufWriter& w) { w.set_u32("tokenizer.ggml.bos_token_id", 1); }, TRANSCRIBE_OK, ""},
        {"eos as int32", [](GgufWriter& w) { w.set_i32("tokenizer.ggml.eos_token_id", 2); }, TRANSCRIBE_OK, ""},
        {"unknown as float", [](GgufWriter& w) { w.set_f32("tokenizer.ggml.unknown_token_id", 0); },
         TRANSCRIBE_ERR_GGUF_LOAD, "tokenizer: optional KV \"tokenizer.ggml.unknown_token_id\" has wrong type"},
        {"blank as string", [](GgufWriter& w) { w.set_string("tokenizer.ggml.blank_token_id", "0"); },
         TRANSCRIBE_ERR_GGUF_LOAD, "tokenizer: optional KV \"tokenizer.ggml.blank_token_id\" has wrong type"},
    };
    for (const Case& c : cases) {
        GgufWriter w;
        base_keys(w);
        c.edit(w);
        Tokenizer tok;
        // Created after the writer is filled and just before load, so the lines it holds for this
        // case come from load.
        test_support::LogCapture log;
        EXPECT_EQ(tok.load(w.gguf()), c.status) << c.name;
        if (c.status == TRANSCRIBE_OK) {
            EXPECT_TRUE(log.empty()) << c.name;
        } else {
            // The text after << is built only when the check fails. It shows the first captured
            // line, and the empty() test keeps lines()[0] from being read when nothing was logged.
            EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message))
                << c.name << "\n" << (log.empty() ? "" : log.lines()[0].second);
        }
    }
    // A null context is the caller's mistake rather than a bad file, hence a different status. It
    // stands outside the table because each case there has a writer behind it.
    Tokenizer tok;
    EXPECT_EQ(tok.load(nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// Sets the keys that load reads, except pre, and checks the field each one ends up in.
TEST(TokenizerLoad, FieldsFromKeys) {
    GgufWriter w;
    base_keys(w, "gpt2");
    w.set_f32s("tokenizer.ggml.scores", {0.5f, -1, -2, -3});
    w.set_i32s("tokenizer.ggml.token_type", {3, 1, 1, 1});
    w.set_strings("tokenizer.ggml.merges", {"a b", " x  y", "a b"});
    // The four ids are all different, so two swapped fields would show. They alternate between
    // uint32 and int32 because load accepts both integer types for an id.
    w.set_u32("tokenizer.ggml.unknown_token_id", 0);
    w.set_i32("tokenizer.ggml.bos_token_id", 1);
    w.set_u32("tokenizer.ggml.eos_token_id", 2);
    w.set_i32("tokenizer.ggml.blank_token_id", 3);
    // Through a file, as a model load reads it.
    const std::string path = test_support::temp_path("tokenizer.gguf");
    ASSERT_TRUE(w.write(path));
    // The first member is no_alloc and the second is the ggml context to create. True and null
    // make gguf read the metadata without allocating tensor data.
    gguf_init_params params = {true, nullptr};
    gguf_context* gguf = gguf_init_from_file(path.c_str(), params);
    ASSERT_NE(gguf, nullptr);

    Tokenizer tok;
    ASSERT_EQ(tok.load(gguf), TRANSCRIBE_OK);
    // Freed before the fields are compared, so the checks also show that the tokenizer keeps its
    // own copies and needs the GGUF context only during load.
    gguf_free(gguf);
    EXPECT_EQ(tok.model, "gpt2");
    EXPECT_EQ(tok.kind, Tokenizer::Kind::byte_level);
    // No pre key was written, so this is the value load falls back to. A key that is present but
    // empty is not replaced by it, as KindOfEachModelAndPre checks.
    EXPECT_EQ(tok.pre, "qwen2");
    EXPECT_EQ(tok.tokens, (std::vector<std::string>{"<unk>", "a", "b", "ab"}));
    EXPECT_EQ(tok.scores, (std::vector<float>{0.5f, -1, -2, -3}));
    EXPECT_EQ(tok.token_types, (std::vector<int32_t>{3, 1, 1, 1}));
    EXPECT_EQ(tok.piece_to_id.at("ab"), 3);
    // The search for the separator starts at the second byte: " x  y" splits
    // after " x"; the duplicate "a b" keeps its first rank.
    EXPECT_EQ(tok.merge_ranks.size(), 2u);
    // A rank is keyed by left part, byte 0x1F, right part. The literal is cut in two because
    // "\x1Fb" would be read as one longer hex escape. In the next key the space ends the escape,
    // so no cut is needed.
    EXPECT_EQ(tok.merge_ranks.at("a\x1F" "b"), 0);
    EXPECT_EQ(tok.merge_ranks.at(" x\x1F y"), 1);
    EXPECT_EQ(tok.unknown_id, 0);
    EXPECT_EQ(tok.bos_id, 1);
    EXPECT_EQ(tok.eos_id, 2);
    EXPECT_EQ(tok.blank_id, 3);
    // Above 1.0, the default of the standard unordered containers, the map could hold more entries
    // than buckets, and lookups would walk longer chains.
    EXPECT_LE(tok.piece_to_id.max_load_factor(), 1.0f);
}

// Two model names, unigram and bpe, share the word_pieces kind, so the kind alone does not tell
// them apart; model keeps the name.
TEST(TokenizerLoad, KindOfEachModelAndPre) {
    struct Case {
        const char* model;
        Tokenizer::Kind kind;
    };
    const Case cases[] = {{"unigram", Tokenizer::Kind::word_pieces},
                          {"bpe", Tokenizer::Kind::word_pieces},
                          {"gpt2", Tokenizer::Kind::byte_level},
                          {"char", Tokenizer::Kind::plain}};
    for (const Case& c : cases) {
        GgufWriter w;
        base_keys(w, c.model);
        w.set_string("tokenizer.ggml.pre", "");
        Tokenizer tok;
        ASSERT_EQ(tok.load(w.gguf()), TRANSCRIBE_OK) << c.model;
        EXPECT_EQ(tok.kind, c.kind) << c.model;
        EXPECT_EQ(tok.pre, "") << c.model;  // a present empty value stays empty
        // What an optional key leaves behind when it is absent: an empty container, or -1 for an
        // id. Zero could not mark an absent id, since it is the id of the first token.
        EXPECT_TRUE(tok.scores.empty());
        EXPECT_TRUE(tok.token_types.empty());
        EXPECT_TRUE(tok.merge_ranks.empty());
        EXPECT_EQ(tok.unknown_id, -1);
        EXPECT_EQ(tok.bos_id, -1);
        EXPECT_EQ(tok.eos_id, -1);
        EXPECT_EQ(tok.blank_id, -1);
    }
}

// Merge entries are counted from 0. The valid "a b" is merge 0, so the bad entry after it is
// reported as merge 1.
TEST(TokenizerLoad, MergeWithoutSeparatorIsLogged) {
    struct Case {
        std::string entry;
        std::string message;
    };
    // In " ab" the one space is the first byte, and the search starts at the second, so the left
    // part can't be empty and the entry is refused. The empty entry has no second byte to start
    // from and must be refused the same way.
    const Case cases[] = {
        {"ab", "tokenizer.load: merge 1 has no space separator: \"ab\""},
        {"", "tokenizer.load: merge 1 has no space separator: \"\""},
        {" ab", "tokenizer.load: merge 1 has no space separator: \" ab\""},
    };
    for (const Case& c : cases) {
        test_support::LogCapture log;
        GgufWriter w;
        base_keys(w, "gpt2");
        w.set_strings("tokenizer.ggml.merges", {"a b", c.entry});
        Tokenizer tok;
        EXPECT_EQ(tok.load(w.gguf()), TRANSCRIBE_ERR_GGUF_LOAD) << c.entry;
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << c.entry;
    }
}

// The piece "x" has ids 0 and 2. The reverse lookup keeps 0, but the token list keeps both
// entries, so id 2 still gives "x" and later ids would not shift.
TEST(TokenizerLoad, DuplicatePiecesKeepTheFirstId) {
    GgufWriter w;
    w.set_string("tokenizer.ggml.model", "char");
    w.set_strings("tokenizer.ggml.tokens", {"x", "y", "x"});
    Tokenizer tok;
    ASSERT_EQ(tok.load(w.gguf()), TRANSCRIBE_OK);
    EXPECT_EQ(tok.find("x"), 0);
    EXPECT_EQ(tok.token(2), "x");
}

// The same object is loaded twice. A special piece added in between is gone after the second load,
// so a caller has to add its special pieces again after each load.
TEST(TokenizerLoad, ReloadClearsSpecialPieces) {
    GgufWriter w;
    base_keys(w);
    Tokenizer tok;
    ASSERT_EQ(tok.load(w.gguf()), TRANSCRIBE_OK);
    tok.add_special_piece("<|x|>", 2);
    ASSERT_EQ(tok.load(w.gguf()), TRANSCRIBE_OK);
    EXPECT_EQ(tok.find("<|x|>"), -1);
}

// Pins the state before any load. Lookups and decode must already work on it and give empty
// results, even for a null id pointer with a positive count.
TEST(Tokenizer, FreshTokenizerIsEmpty) {
    const Tokenizer tok;
    EXPECT_EQ(tok.kind, Tokenizer::Kind::word_pieces);
    EXPECT_TRUE(tok.model.empty() && tok.pre.empty() && tok.tokens.empty());
    EXPECT_EQ(tok.unknown_id, -1);
    EXPECT_EQ(tok.bos_id, -1);
    EXPECT_EQ(tok.eos_id, -1);
    EXPECT_EQ(tok.blank_id, -1);
    EXPECT_FALSE(tok.has_encoder());
    EXPECT_EQ(tok.token(0), "");
    EXPECT_EQ(tok.decode(nullptr, 3), "");
}

TEST(Tokenizer, LookUps) {
    GgufWriter w;
    base_keys(w);
    // Type 3 marks a control token. Id 2 has it, while id 0 has type 2 and is not control.
    w.set_i32s("tokenizer.ggml.token_type", {2, 1, 3, 1});
    Tokenizer tok;
    ASSERT_EQ(tok.load(w.gguf()), TRANSCRIBE_OK);

    EXPECT_EQ(tok.token(3), "ab");
    EXPECT_EQ(tok.token(-1), "");
    EXPECT_EQ(tok.token(4), "");
    // Compares addresses, not text: token returns a reference, and bad ids on either side share
    // one empty string. A reference to a temporary here would dangle.
    EXPECT_EQ(&tok.token(-1), &tok.token(99));

    EXPECT_TRUE(tok.is_control(2));
    EXPECT_FALSE(tok.is_control(0));
    EXPECT_FALSE(tok.is_control(-1));
    EXPECT_FALSE(tok.is_control(4));

    // Vocabulary pieces win over special ones. "ab" is added with id 0, yet find gives its
    // vocabulary id 3. Among special pieces the last add wins, so "<|s|>" goes from 7 to 9.
    tok.add_special_piece("ab", 0);       // also a vocabulary piece
    tok.add_special_piece("<|s|>", 7);
    tok.add_special_piece("<|s|>", 9);    // replaces
    EXPECT_EQ(tok.find("ab"), 3);
    EXPECT_EQ(tok.find("<|s|>"), 9);
    EXPECT_EQ(tok.find("zz"), -1);
    EXPECT_EQ(tok.find(""), -1);
}

// A tokenizer of the given kind over `pieces`, filled through load.
Tokenizer loaded(const std::string& model, const std::vector<std::string>& pieces) {
    GgufWriter w;
    w.set_string("tokenizer.ggml.model", model);
    w.set_strings("tokenizer.ggml.tokens", pieces);
    Tokenizer tok;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns a Tokenizer.
    EXPECT_EQ(tok.load(w.gguf()), TRANSCRIBE_OK);
    return tok;
}

// Each kind undoes its own spelling. Word pieces turn U+2581 into a space and "<0x41>" into the
// byte 0x41, byte level maps characters back to bytes, and plain copies the piece. Text that
// doesn't fit the spelling is kept as it is, not dropped or refused.
TEST(TokenizerDecode, EachVocabularyKind) {
    struct Case {
        const char* name;
        std::string model;
        std::vector<std::string> pieces;  // decoded in order
        std::string text;
    };
    const std::string sp = "\xE2\x96\x81";  // U+2581
    // Markers are replaced within a piece, not in the joined text: three byte pieces that together
    // form U+2581 stay U+2581. For byte level, C3 83 C2 A9 is the two characters U+00C3 and
    // U+00A9, which stand for the bytes C3 A9.
    const Case cases[] = {
        {"word pieces with leading spaces", "unigram", {sp + "hello", sp + "world"}, " hello world"},
        {"word piece inner marker", "bpe", {"a" + sp + sp + "b"}, "a  b"},
        {"byte piece", "unigram", {"<0x41>"}, "A"},
        {"byte piece lower-case hex", "unigram", {"<0xe2>", "<0x96>", "<0x81>"}, sp},
        {"byte piece upper-case X", "unigram", {"<0X41>"}, "<0X41>"},
        {"byte piece bad digit", "unigram", {"<0x4G>"}, "<0x4G>"},
        {"byte piece too long", "unigram", {"<0x41 >"}, "<0x41 >"},
        {"partial marker", "unigram", {"\xE2\x96", "x"}, "\xE2\x96x"},
        {"byte level space", "gpt2", {"\xC4\xA0hi"}, " hi"},
        {"byte level line feed and high byte", "gpt2", {"a\xC4\x8A", "\xC3\x83\xC2\xA9"}, "a\n\xC3\xA9"},
        {"byte level non-map character kept", "gpt2", {"\xE2\x82\xAC!"}, "\xE2\x82\xAC!"},
        {"byte level truncated character kept", "gpt2", {"x\xC4"}, "x\xC4"},
        {"byte level stray continuation kept", "gpt2", {"\x80y"}, "\x80y"},
        {"plain", "char", {"\xC4\xA0", sp, "<0x41>"}, "\xC4\xA0" + sp + "<0x41>"},
    };
    for (const Case& c : cases) {
        const Tokenizer tok = loaded(c.model, c.pieces);
        std::vector<int32_t> ids;
        for (size_t i = 0; i < c.pieces.size(); ++i) ids.push_back(static_cast<int32_t>(i));
        EXPECT_EQ(tok.decode(ids.data(), static_cast<int32_t>(ids.size())), c.text) << c.name;
    }
}

TEST(TokenizerDecode, UnknownIdsContributeNothing) {
    std::vector<std::string> pieces;
    for (int i = 0; i < 10; ++i) pieces.push_back("p" + std::to_string(i));
    const Tokenizer tok = loaded("char", pieces);
    // Ten pieces give ids 0 to 9, so 5 is the one valid id here and 10 is the first past the end.
    // The others are skipped without ending the loop, and a zero or negative count gives an empty
    // string.
    const int32_t ids[] = {-1, 5, 99999, INT32_MIN, 10};
    EXPECT_EQ(tok.decode(ids, 5), "p5");
    EXPECT_EQ(tok.decode(ids, 0), "");
    EXPECT_EQ(tok.decode(ids, -3), "");
    EXPECT_EQ(tok.decode(nullptr, 2), "");
}

// decode doesn't look at token types: "<s>" has type 3 and still appears in the text. A caller
// that wants control tokens left out has to filter the ids with is_control first.
TEST(TokenizerDecode, ControlTokensAreDecodedLikeOthers) {
    GgufWriter w;
    w.set_string("tokenizer.ggml.model", "unigram");
    w.set_strings("tokenizer.ggml.tokens", {"<s>", "\xE2\x96\x81hi"});
    w.set_i32s("tokenizer.ggml.token_type", {3, 1});
    Tokenizer tok;
    ASSERT_EQ(tok.load(w.gguf()), TRANSCRIBE_OK);
    const int32_t ids[] = {0, 1};
    EXPECT_EQ(tok.decode(ids, 2), "<s> hi");
}

TEST(TokenizerRawBytes, DecodeOnlyVocabulary) {
    Tokenizer tok = loaded("gpt2", {"x"});
    tok.add_special_piece("<|old|>", 0);

    // An empty piece list is refused before anything is cleared, so the model, the tokens and the
    // special piece of the earlier load are all still there.
    EXPECT_EQ(tok.load_decode_only_raw_bytes({}, {1, 2, 3, 4}), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(tok.model, "gpt2");
    EXPECT_EQ(tok.tokens.size(), 1u);
    EXPECT_EQ(tok.find("<|old|>"), 0);

    // The second argument holds the unknown, bos, eos and blank ids in that order. " he" is at 1
    // and 3, and find returns the first, as after load.
    ASSERT_EQ(tok.load_decode_only_raw_bytes({"\xFF\xFE", " he", "llo", " he"}, {0, 1, 2, 3}), TRANSCRIBE_OK);
    EXPECT_EQ(tok.kind, Tokenizer::Kind::plain);
    EXPECT_TRUE(tok.model.empty());
    EXPECT_TRUE(tok.pre.empty());
    EXPECT_TRUE(tok.scores.empty() && tok.token_types.empty() && tok.merge_ranks.empty());
    EXPECT_EQ(tok.find("<|old|>"), -1);
    EXPECT_EQ(tok.find(" he"), 1);
    EXPECT_EQ(tok.unknown_id, 0);
    EXPECT_EQ(tok.bos_id, 1);
    EXPECT_EQ(tok.eos_id, 2);
    EXPECT_EQ(tok.blank_id, 3);
    // True as for the "char" model, which also has the plain kind and needs no merges.
    EXPECT_TRUE(tok.has_encoder());

    // Pieces are byte strings, not necessarily UTF-8.
    const int32_t ids[] = {1, 2, 0};
    EXPECT_EQ(tok.decode(ids, 3), " hello\xFF\xFE");
    tok.add_special_piece("<|endoftext|>", 3);
    EXPECT_EQ(tok.find("<|endoftext|>"), 3);
}

TEST(Tokenizer, HasEncoder) {
    struct Case {
        const char* name;
        std::function<void(GgufWriter&)> edit;
        bool has_encoder;
    };
    // Merges count only for the byte-level kind: gpt2 needs them, and bpe gets no encoder even
    // with them. The edits run on a gpt2 base, so a case for another model overwrites the model
    // key.
    const Case cases[] = {
        {"gpt2 with merges", [](GgufWriter& w) { w.set_strings("tokenizer.ggml.merges", {"a b"}); }, true},
        {"gpt2 without merges", [](GgufWriter&) {}, false},
        {"bpe with merges",
         [](GgufWriter& w) { w.set_string("tokenizer.ggml.model", "bpe").set_strings("tokenizer.ggml.merges", {"a b"}); },
         false},
        {"char", [](GgufWriter& w) { w.set_string("tokenizer.ggml.model", "char"); }, true},
        {"unigram", [](GgufWriter& w) { w.set_string("tokenizer.ggml.model", "unigram"); }, false},
    };
    for (const Case& c : cases) {
        GgufWriter w;
        base_keys(w, "gpt2");
        c.edit(w);
        Tokenizer tok;
        ASSERT_EQ(tok.load(w.gguf()), TRANSCRIBE_OK) << c.name;
        EXPECT_EQ(tok.has_encoder(), c.has_encoder) << c.name;
    }
}

}  // namespace
