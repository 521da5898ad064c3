// Block-local relative-position attention against a plain C++ reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"
#include "models/granite/block_attn.h"
#include "support/engine_threads.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "engine/granite/reference.h"

namespace granite_block_attn_test {

using transcribe::granite::precompute_attention_dists;
using transcribe::granite::precompute_last_block_mask;
using granite_reference::Matrix;
using granite_reference::Values;

// The sizes of one attention case: T frames cut into blocks of block frames, H heads of width D,
// and max_pos as the largest distance with its own embedding. The cases fill it by position, so a
// new field belongs at the end.
struct Dims {
    int T, block, H, D, max_pos;
    bool norm_bias = true, out_bias = true;
    int E() const { return H * D; }
    // Rounds up, so a started block counts: T = 10 with blocks of 4 gives 13 / 4 = 3.
    int n_blocks() const { return (T + block - 1) / block; }
    // The real frames in the last block, from 1 to block for T above 0: 10 - 4 * 2 = 2, and 4
    // rather than 0 when T = 8.
    int last_len() const { return T - block * (n_blocks() - 1); }
};

// The biases are filled even when a case has none; norm_bias and out_bias in Dims decide whether
// they are handed on.
struct Weights {
    std::vector<float> norm_w, norm_b, q, kv, rel, out_w, out_b;
};

// Uses the seven seeds from seed to seed + 6, one for each weight, so that no two weights repeat
// the same values.
Weights random_weights(const Dims& d, uint32_t seed) {
    const size_t E = size_t(d.E());
    Weights w;
    w.norm_w = test_support::random_values(E, seed, 0.3f);
    for (float& v : w.norm_w) v += 1.0f;
    w.norm_b = test_support::random_values(E, seed + 1, 0.3f);
    w.q = test_support::random_values(E * E, seed + 2, 0.5f);
    // One projection yields keys and values together, hence 2 * E outputs for E inputs.
    w.kv = test_support::random_values(E * 2 * E, seed + 3, 0.5f);
    // One row of width D for each distance from -max_pos to max_pos: max_pos = 6 gives 13 rows.
    w.rel = test_support::random_values(size_t(d.D) * size_t(2 * d.max_pos + 1), seed + 4, 0.5f);
    w.out_w = test_support::random_values(E * E, seed + 5, 0.5f);
    w.out_b = test_support::random_values(E, seed + 6, 0.3f);
    return w;
}

Matrix reference(const Dims& d, const Weights& w, const Matrix& x) {
    // An empty vector stands for a missing bias here, where the graph takes a null pointer. Both
    // sides must follow the same flags, or they would compute different things.
    const granite_reference::ShawWeights sw{w.norm_w, d.norm_bias ? w.norm_b : Values{}, w.q, w.kv, w.rel, w.out_w,
                                            d.out_bias ? w.out_b : Values{}};
    return granite_reference::shaw_attention(x, sw, size_t(d.H), size_t(d.block), size_t(d.max_pos));
}

// ---- the graph ----

ggml_tensor* tensor(ggml_context* ctx, const std::vector<float>& values, std::vector<int64_t> ne) {
    // Sizes not given become 1, so one call serves one to three dimensions.
    ne.resize(4, 1);
    ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
    // Writes straight to t->data, so the context must allocate its data, and values must hold as
    // many floats as the shape has elements; neither is checked.
    std::copy(values.begin(), values.end(), static_cast<float*>(t->data));
    return t;
}

// The attention output [T][E], or empty when the builder returned null.
Matrix compute(const Dims& d, const Weights& w, const Matrix& x, bool give_pad = true) {
    // With no_alloc false, the inputs, the results and the work buffer of the computation all come
    // out of these 64 MiB.
    ggml_init_params params{size_t(64) << 20, nullptr, false};
    ggml_context* ctx = ggml_init(params);
    const int64_t E = d.E(), T = d.T, T_pad = int64_t(d.n_blocks()) * d.block;
    std::vector<float> flat;
    for (const auto& row : x) flat.insert(flat.end(), row.begin(), row.end());
    ggml_tensor* xt = tensor(ctx, flat, {E, T, 1});
    ggml_tensor* pad = nullptr;
    // T = 10 in blocks of 4 needs 12 frames, so two zero frames are passed. When T fills its
    // blocks pad stays null, which the builder accepts; give_pad = false leaves it null in the
    // other case as well.
    if (give_pad && T < T_pad) pad = tensor(ctx, std::vector<float>(size_t(E * (T_pad - T)), 0.0f), {E, T_pad - T});
    const std::vector<int32_t> dists = precompute_attention_dists(d.block, d.max_pos);
    ggml_tensor* dt = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, int64_t(dists.size()));
    std::copy(dists.begin(), dists.end(), static_cast<int32_t*>(dt->data));
    std::vector<float> mask(size_t(d.block * d.block * d.n_blocks()), 0.0f);
    const std::vector<float> last = precompute_last_block_mask(d.block, d.last_len());
    // The blocks before the last are full and keep their zeros, which mask nothing. The mask of
    // the last block goes to the end: for three blocks of 4 that is entries 32 to 47 of 48.
    std::copy(last.begin(), last.end(), mask.end() - long(last.size()));
    ggml_tensor* mt = tensor(ctx, mask, {d.block, d.block, d.n_blocks()});
    transcribe::granite_conformer::ShawAttnWeights sw{
        tensor(ctx, w.norm_w, {E}),
        d.norm_bias ? tensor(ctx, w.norm_b, {E}) : nullptr,
        tensor(ctx, w.q, {E, E}),
        tensor(ctx, w.kv, {E, 2 * E}),
        tensor(ctx, w.rel, {d.D, 2 * d.max_pos + 1}),
        tensor(ctx, w.out_w, {E, E}),
        d.out_bias ? tensor(ctx, w.out_b, {E}) : nullptr,
    };
    ggml_tensor* out =
        transcribe::granite_conformer::shaw_block_attn(ctx, xt, pad, dt, mt, sw, d.H, d.D, d.block, d.n_blocks(), d.T, 1e-5f);
    Matrix result;
    if (out != nullptr) {
        EXPECT_EQ(out->ne[0], E);
        EXPECT_EQ(out->ne[1], T);
        ggml_cgraph* graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, out);
        EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, graph, test_support::engine_threads()), GGML_STATUS_SUCCESS);
        const float* data = static_cast<const float*>(out->data);
        // The rows are copied out, and widened to double, before ggml_free, which releases the
        // memory behind out->data.
        for (int64_t t = 0; t < T; ++t) result.emplace_back(data + t * E, data + (t + 1) * E);
    }
    ggml_free(ctx);
    return result;
}

Matrix random_frames(const Dims& d, uint32_t seed) {
    const std::vector<float> v = test_support::random_values(size_t(d.T * d.E()), seed, 2.0f);
    Matrix x(size_t(d.T));
    for (int t = 0; t < d.T; ++t) x[size_t(t)].assign(v.begin() + t * d.E(), v.begin() + (t + 1) * d.E());
    return x;
}

TEST(GraniteBlockAttn, MatchesThePlainReference) {
    struct Case {
        const char* what;
        Dims dims;
    };
    // The dims are T, block, H, D and max_pos. Together they cover a last block that is full (8 of
    // 4), partly filled (10 leaves 2) and down to one frame (9 leaves 1), as well as a sequence
    // shorter than one block.
    const Case cases[] = {
        {"T a multiple of the block", {8, 4, 2, 3, 6}},
        {"T below one block", {3, 4, 2, 3, 6}},
        {"padded last block", {10, 4, 2, 3, 6}},
        {"one frame in the last block", {9, 4, 1, 4, 5}},
        {"block equal to max_pos_emb", {7, 4, 2, 2, 4}},
        {"no norm or output bias", {6, 4, 2, 3, 6, false, false}},
    };
    for (const Case& c : cases) {
        const Weights w = random_weights(c.dims, 11);
        const Matrix x = random_frames(c.dims, 5);
        const Matrix want = reference(c.dims, w, x);
        const Matrix got = compute(c.dims, w, x);
        // A refused build returns an empty matrix, so the sizes must agree before the loops index
        // got.
        ASSERT_EQ(got.size(), want.size()) << c.what;
        for (size_t t = 0; t < want.size(); ++t) {
            // The graph computes in float and the reference in double, so they agree up to
            // rounding and not exactly.
            for (size_t e = 0; e < want[t].size(); ++e) EXPECT_NEAR(got[t][e], want[t][e], 1e-4) << c.what << " " << t;
        }
    }
}

TEST(GraniteBlockAttn, BlocksDoNotInfluenceEachOther) {
    const Dims d{12, 4, 2, 3, 6};
    const Weights w = random_weights(d, 3);
    Matrix x = random_frames(d, 8);
    const Matrix before = compute(d, w, x);
    // Frame 5 lies in block 5 / 4 = 1, which holds frames 4 to 7 of the 12.
    for (double& v : x[5]) v += 1.5;  // a frame of block 1
    const Matrix after = compute(d, w, x);
    ASSERT_EQ(after.size(), before.size());
    for (int t = 0; t < d.T; ++t) {
        if (t / d.block == 1) continue;
        // Compared exactly: outside block 1 both runs do the same arithmetic on the same numbers,
        // so a difference would mean that something leaked across a block border.
        EXPECT_EQ(after[size_t(t)], before[size_t(t)]) << t;
    }
    // Frame 4 itself was not changed, so its new output must come through attention to frame 5.
    // Without this check an output that ignored its neighbours would pass.
    EXPECT_NE(after[4], before[4]);
}

TEST(GraniteBlockAttn, PaddingWithoutZeroPadIsRefused) {
    test_support::LogCapture log;
    // Six frames in blocks of 4 need two frames of padding, which compute withholds here.
    const Dims d{6, 4, 2, 3, 6};
    EXPECT_TRUE(compute(d, random_weights(d, 1), random_frames(d, 2), false).empty());
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc"));
}

TEST(GraniteBlockAttn, DistanceTable) {
    // Row q, column k holds q - k + max_pos_emb, the row of the embedding table for that distance:
    // q = 0, k = 2 gives 0 - 2 + 5 = 3, and q = 2, k = 0 gives 7.
    const std::vector<int32_t> dists = precompute_attention_dists(3, 5);
    EXPECT_EQ(dists, (std::vector<int32_t>{5, 4, 3, 6, 5, 4, 7, 6, 5}));
    // block = max_pos_emb: 1 .. 2 max_pos_emb - 1, inside the 2 max_pos_emb + 1 rows.
    const std::vector<int32_t> edge = precompute_attention_dists(4, 4);
    EXPECT_EQ(*std::min_element(edge.begin(), edge.end()), 1);
    EXPECT_EQ(*std::max_element(edge.begin(), edge.end()), 7);
    EXPECT_TRUE(precompute_attention_dists(0, 5).empty());
}

TEST(GraniteBlockAttn, LastBlockMask) {
    const float inf = std::numeric_limits<float>::infinity();
    // One row for each query; the columns from last_len on are closed with -inf, so that softmax
    // gives the padding no weight. The rows of padded queries keep column 0 open as well.
    EXPECT_EQ(precompute_last_block_mask(3, 1), (std::vector<float>{0, -inf, -inf, 0, -inf, -inf, 0, -inf, -inf}));
    // A full block needs no mask. For 0 and for a length above the block the result is also all
    // zeros; closing every column for 0 would leave softmax a row of -inf, which gives NaN.
    for (int last_len : {0, 3, 4}) {
        EXPECT_EQ(precompute_last_block_mask(3, last_len), std::vector<float>(9, 0.0f)) << last_len;
    }
    EXPECT_TRUE(precompute_last_block_mask(0, 0).empty());
}

}  // namespace granite_block_attn_test
