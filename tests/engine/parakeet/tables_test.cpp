/*
 * Checks parakeet's table and text helpers on small inputs worked out by hand, without loading a
 * model. Position tables and chunk masks depend on the attention style and its left and right
 * context, so those tests build bare hyper-parameters, let the helper fill the caller's vectors
 * and compare elements. The prompt tests follow a language from its dictionary lookup to the
 * one-hot rows. The text tests cover which tokens count as special and how spaces are folded.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "models/parakeet/parakeet.h"

namespace {

using namespace transcribe::parakeet;

ParakeetHParams context(int32_t style, int32_t left, int32_t right) {
    ParakeetHParams h;
    h.att_context_style = style;
    h.att_context_left = left;
    h.att_context_right = right;
    return h;
}

TEST(ParakeetPosEmb, FirstPositionAndRowCount) {
    struct Case {
        int32_t style, left, right, rows, first;
    };
    // Row 0 holds the first position and each row below is one less. A bounded window has left +
    // right + 1 rows: 70 + 6 + 1 = 77, from 70 down to -6. A centred table starts at (rows - 1) /
    // 2, so 59 rows run from 29 to -29.
    const Case cases[] = {
        {ATT_REGULAR, 70, 6, 77, 70},             // bounded window: starts at the left context
        {ATT_REGULAR, -1, -1, 99, 49},            // unlimited, T = 50: 2T - 1 rows, centred
        {ATT_CHUNKED_LIMITED, 70, 13, 59, 29},    // chunked: centred on its 2T - 1 rows
        {ATT_CHUNKED_LIMITED_WITH_RC, 2, 1, 4, 2},
    };
    const int32_t d = 16;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "style " << c.style << " " << c.left << "/" << c.right);
        std::vector<float> table, inv;
        fill_pos_emb(context(c.style, c.left, c.right), c.rows, d, table, inv);
        ASSERT_EQ(table.size(), (size_t)c.rows * d);
        ASSERT_EQ(inv.size(), (size_t)d / 2);
        for (int32_t i = 0; i < c.rows; ++i) {
            const float p = (float)(c.first - i);
            for (int32_t k = 0; k < d / 2; ++k) {
                EXPECT_FLOAT_EQ(table[(size_t)i * d + 2 * k], std::sin(p * inv[(size_t)k]));
                EXPECT_FLOAT_EQ(table[(size_t)i * d + 2 * k + 1], std::cos(p * inv[(size_t)k]));
            }
        }
    }
}

TEST(ParakeetPosEmb, FrequenciesFallWithTheWidth) {
    std::vector<float> table, inv;
    fill_pos_emb(context(ATT_REGULAR, -1, -1), 3, 8, table, inv);
    ASSERT_EQ(inv.size(), 4u);
    EXPECT_FLOAT_EQ(inv[0], 1.0f);
    EXPECT_NEAR(inv[1], 0.1f, 1e-6f);  // 10000^(-2/8)
    EXPECT_NEAR(inv[3], 0.001f, 1e-8f);
    // The centre row is position 0: sin 0, cos 1.
    for (int32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(table[8 + 2 * k], 0.0f);
        EXPECT_EQ(table[8 + 2 * k + 1], 1.0f);
    }
}

TEST(ParakeetPosEmb, OddAndTinyWidths) {
    std::vector<float> table, inv;
    fill_pos_emb(context(ATT_REGULAR, -1, -1), 5, 5, table, inv);
    for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(table[(size_t)i * 5 + 4], 0.0f) << "row " << i;
    EXPECT_NE(table[1], 0.0f);  // row 0 is position 2: cos 2

    // Width 1 leaves no sine/cosine pair, so there are no frequencies and the table is all zeros.
    // The vectors still hold 25 and 2 values from the call above, so stale contents such as cos 2
    // in element 1 would fail here.
    fill_pos_emb(context(ATT_REGULAR, -1, -1), 4, 1, table, inv);
    EXPECT_TRUE(inv.empty());
    EXPECT_EQ(table, std::vector<float>(4, 0.0f));
}

// Visible key columns [first, last] of a mask row, (-1, -1) when none; every
// other element must be -inf and the visible run must have no gap.
std::pair<int32_t, int32_t> visible(const std::vector<float>& mask, int32_t T, int32_t row) {
    int32_t first = -1, last = -1, count = 0;
    for (int32_t j = 0; j < T; ++j) {
        const float v = mask[(size_t)row * T + j];
        if (v == 0.0f) {
            if (first < 0) first = j;
            last = j;
            ++count;
        } else {
            // EXPECT and not ASSERT, since gtest's ASSERT returns no value and this function has
            // to return a pair.
            EXPECT_TRUE(std::isinf(v) && v < 0) << "row " << row << " col " << j;
        }
    }
    if (count > 0) {
        EXPECT_EQ(count, last - first + 1) << "gap in row " << row;
    }
    return {first, last};
}

TEST(ParakeetChunkedMask, RowsSeeTheirChunkAndTheLeftChunks) {
    struct Case {
        int32_t left, right, T, row, first, last;
    };
    // A chunk is right + 1 frames, and left / chunk size is the number of earlier chunks in view.
    // For 14/6, row 39 is in chunk 39 / 7 = 5 and sees from (5 - 2) * 7 = 21 on. Rows see to the
    // end of their own chunk, so row 3 of 70/13 reaches column 13, ahead of itself. A right
    // context of -1 gives a chunk size of 0, which must hide the whole row.
    const Case cases[] = {
        {70, 13, 30, 29, 0, 29},  // chunk 2 of 14 frames, 5 left chunks: 0..41 clipped to 30
        {70, 13, 30, 3, 0, 13},
        {70, 13, 30, 14, 0, 27},
        {14, 6, 40, 39, 21, 39},  // chunk 7, 2 left chunks: chunk 5 sees chunks 3..5 (21..41 clipped)
        {14, 6, 40, 20, 0, 20},
        {0, 0, 5, 3, 3, 3},       // chunks of one frame, no left context
        {10, -1, 4, 2, -1, -1},   // chunk 0: nothing visible
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.left << "/" << c.right << " T " << c.T << " row " << c.row);
        std::vector<float> mask;
        fill_chunked_mask(context(ATT_CHUNKED_LIMITED, c.left, c.right), c.T, mask);
        ASSERT_EQ(mask.size(), (size_t)c.T * c.T);
        const auto [first, last] = visible(mask, c.T, c.row);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(last, c.last);
    }
}

TEST(ParakeetPrompt, ResolvesLanguages) {
    ParakeetHParams h;
    h.has_prompt = true;
    h.prompt_locales = {"en-US", "de-DE"};
    h.prompt_indices = {0, 1};
    struct Case {
        const char* language;
        int32_t auto_id, expected;
    };
    // Matching is exact: a bare "de", other letter case or a trailing space gives -1. A null
    // language takes prompt_auto_id unless that is -1, while a named one ignores it.
    const Case cases[] = {
        {nullptr, -1, 0}, {"", -1, 0}, {nullptr, 1, 1}, {"de-DE", -1, 1}, {"en-US", 1, 0},
        {"de", -1, -1},   {"DE-de", -1, -1}, {"de-DE ", -1, -1},
    };
    for (const Case& c : cases) {
        h.prompt_auto_id = c.auto_id;
        EXPECT_EQ(resolve_prompt_id(h, c.language), c.expected) << (c.language ? c.language : "<null>");
    }
    h.prompt_auto_id = -1;
    h.prompt_locales.clear();
    h.prompt_indices.clear();
    EXPECT_EQ(resolve_prompt_id(h, nullptr), -1);  // empty dictionary
    h.has_prompt = false;
    h.prompt_auto_id = 0;
    EXPECT_EQ(resolve_prompt_id(h, nullptr), -1);
}

TEST(ParakeetPrompt, OneHotRowsPerItem) {
    std::vector<float> out;
    // Three prompts, two frames, three items. The one goes to item * 2 * 3 + frame * 3 + id, so
    // item 1 with id 0 sets elements 6 and 9.
    ASSERT_TRUE(fill_prompt_one_hot(out, 3, 2, 3, {2, 0}));  // item 2 takes ids[0]
    const std::vector<float> expected = {0, 0, 1, 0, 0, 1,  // item 0
                                         1, 0, 0, 1, 0, 0,  // item 1
                                         0, 0, 1, 0, 0, 1};
    EXPECT_EQ(out, expected);

    EXPECT_TRUE(fill_prompt_one_hot(out, 3, 2, 0, {}));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(fill_prompt_one_hot(out, 3, 2, 1, {}));
    EXPECT_FALSE(fill_prompt_one_hot(out, 3, 2, 2, {1, 3}));
    EXPECT_FALSE(fill_prompt_one_hot(out, 3, 2, 1, {-1}));
}

TEST(ParakeetText, StrippableSpecials) {
    transcribe::Tokenizer tok;
    const std::vector<std::pair<std::string, bool>> pieces = {
        {"<en-US>", true},  {"<yue-HK>", true},  {"<en-Latn>", true}, {"<en-us>", true},
        {"<e-US>", false},  {"<engl-US>", false}, {"<en-U>", false},   {"<en-USxyz>", false},
        {"<en_US>", false}, {"<EN-US>", false},   {"<enus>", false},   {"<en-US> ", false},
        {"▁the", false},    {"<unk>", false},
    };
    for (const auto& [piece, _] : pieces) tok.tokens.push_back(piece);
    tok.tokens.push_back("plain");
    // Type 1 leaves the decision to the spelling. "plain" doesn't look like a locale tag, so only
    // its type, set next, can make it strippable.
    tok.token_types.assign(tok.tokens.size(), 1);
    tok.token_types.back() = 3;  // control
    for (size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_EQ(is_strippable_special(tok, (int32_t)i), pieces[i].second) << pieces[i].first;
    }
    EXPECT_TRUE(is_strippable_special(tok, (int32_t)pieces.size()));
    EXPECT_FALSE(is_strippable_special(tok, 999));
}

TEST(ParakeetText, WhitespaceNormalisation) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  a   b  ", "a b"}, {"", ""}, {"    ", ""}, {"a", "a"}, {"a\tb", "a\tb"},
        {"\n a \n", "\n a \n"}, {" the cat", "the cat"},
    };
    // Copies each pair, since the helper edits its argument in place and the table is const. Only
    // spaces are folded; tabs and newlines stay.
    for (auto [in, expected] : cases) {
        normalize_transcript_whitespace(in);
        EXPECT_EQ(in, expected);
    }
}

}  // namespace
