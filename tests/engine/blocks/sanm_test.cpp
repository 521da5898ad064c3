// SAN-M blocks against plain loop references on tiny random weights
// (tolerance 1e-4 relative in F32, 5e-3 with F16 weights), their flash and
// explicit paths, single and batched FSMN, and the position table.
#include "models/sensevoice/sanm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/blocks/graph_harness.h"
#include "engine/blocks/reference.h"
#include "support/log_capture.h"

namespace {

using block_ref::Vec;
using block_test::expect_close;
using block_test::Graph;
using block_test::Param;
namespace sanm = transcribe::sanm;

using block_test::kF16Tol;
using block_test::kTol;

// One block's weights for both sides of a comparison. A Param carries the graph tensor in t and
// the host values in v, so view() feeds the real builder and the ref_ functions read the same
// numbers. The widths have to agree with the shapes make_sanm allocates, since the references
// index by them.
struct SanmWeights {
    int d_in = 16, n_feat = 16, d_ff = 24, kernel = 5, n_head = 2;
    Param norm_attn_w, norm_attn_b, qkv_w, qkv_b, out_w, out_b, fsmn_w, norm_ffn_w, norm_ffn_b, fc1_w, fc1_b, fc2_w,
        fc2_b;
    // When false, view() passes null for both norm biases and ref_block drops them too. The bias
    // tensors are still created, so the seeds of the other weights do not move.
    bool norm_shifts = true;

    // The braces fill the fields by position, so this list has to keep the declaration order of
    // SanmBlockView. A swap of two tensors would still compile, as the entries share one pointer
    // type.
    sanm::SanmBlockView view() const {
        return {norm_attn_w.t, norm_shifts ? norm_attn_b.t : nullptr, qkv_w.t, qkv_b.t, out_w.t, out_b.t, fsmn_w.t,
                norm_ffn_w.t,  norm_shifts ? norm_ffn_b.t : nullptr,  fc1_w.t, fc1_b.t, fc2_w.t, fc2_b.t};
    }
    // Leaves the flash flag and both masks at their defaults; a test that needs another path sets
    // them on the returned copy. The input width is not part of these settings, which lets blocks
    // of different d_in share them.
    sanm::SanmBlockParams params() const {
        sanm::SanmBlockParams p;
        p.n_head = n_head, p.n_feat = n_feat, p.kernel_size = kernel;
        return p;
    }
};

// Draws one block's weights from consecutive seeds. Thirteen tensors use seed to seed + 12, so two
// blocks in one graph need start seeds at least 13 apart, as with 40 and 60, to avoid repeating a
// draw. The comma operator runs left to right, which keeps the seed order fixed within a line. The
// type mat applies to the four matrices and fsmn to the memory kernel; norms and biases get no
// type here.
SanmWeights make_sanm(Graph& g, uint32_t seed, int d_in = 16, ggml_type mat = GGML_TYPE_F32,
                      ggml_type fsmn = GGML_TYPE_F32) {
    SanmWeights w;
    w.d_in = d_in;
    const int nf = w.n_feat;
    uint32_t s = seed;
    w.norm_attn_w = g.near_one(d_in, s++), w.norm_attn_b = g.random({d_in}, s++, 0.1f);
    // One matrix yields query, key and value together: 3 * 16 = 48 outputs per frame. Apart from
    // the first norm, this is the one place where d_in matters, because everything after it has
    // width n_feat.
    w.qkv_w = g.random({d_in, 3 * nf}, s++, 0.3f, mat), w.qkv_b = g.random({3 * nf}, s++, 0.1f);
    w.out_w = g.random({nf, nf}, s++, 0.3f, mat), w.out_b = g.random({nf}, s++, 0.1f);
    // One filter of length kernel per feature, with a middle dimension of 1, which is the
    // depthwise layout.
    w.fsmn_w = g.random({w.kernel, 1, nf}, s++, 0.4f, fsmn);
    w.norm_ffn_w = g.near_one(nf, s++), w.norm_ffn_b = g.random({nf}, s++, 0.1f);
    w.fc1_w = g.random({nf, w.d_ff}, s++, 0.3f, mat), w.fc1_b = g.random({w.d_ff}, s++, 0.1f);
    w.fc2_w = g.random({w.d_ff, nf}, s++, 0.3f, mat), w.fc2_b = g.random({nf}, s++, 0.1f);
    return w;
}

// ---- references (one sequence) ----

Vec ref_fsmn(const Vec& v, const Vec& w, int nf, int frames, int kernel, const Vec* mask) {
    // The mask is applied to a copy, because the unmasked v is needed again for the residual sum
    // at the end.
    Vec u = v;
    if (mask != nullptr)
        for (int t = 0; t < frames; ++t)
            for (int c = 0; c < nf; ++c) u[(size_t)t * nf + c] *= (*mask)[t];
    // Equal padding on both sides keeps the frame count only for an odd kernel. Length 5 pads 2
    // and 2 and returns as many frames as it got; length 4 would pad 1 and 1 and lose a frame.
    const int pad = (kernel - 1) / 2;
    return block_ref::add(block_ref::depthwise_time(u, w, nf, frames, kernel, pad, pad), v);
}

// key_pad: additive per key (may be null).
Vec ref_attention(const SanmWeights& w, const Vec& x, int frames, const Vec* key_pad, const Vec* frame_mask) {
    // With 16 features and 2 heads, hd is 8, and the attention scores are scaled by 1 / sqrt(8).
    const int nf = w.n_feat, hd = nf / w.n_head;
    const Vec qkv = block_ref::linear(w.qkv_w.v, &w.qkv_b.v, x, w.d_in, 3 * nf, frames);
    Vec q, k, v;
    for (int t = 0; t < frames; ++t) {
        // A projected row holds query, key and value side by side: with nf = 16, columns 0 to 15,
        // 16 to 31 and 32 to 47. The split gathers them into three dense arrays in frame order.
        const auto row = qkv.begin() + (size_t)t * 3 * nf;
        q.insert(q.end(), row, row + nf);
        k.insert(k.end(), row + nf, row + 2 * nf);
        v.insert(v.end(), row + 2 * nf, row + 3 * nf);
    }
    // The memory branch works on the value rows before they are split into heads. Its result skips
    // the output projection and is added after it.
    const Vec memory = ref_fsmn(v, w.fsmn_w.v, nf, frames, w.kernel, frame_mask);
    // The callback gives the term added to a score, and it looks at the key index j alone, so a
    // padded key is shut out for all queries and heads alike.
    const Vec o = block_ref::attention(q, k, v, nf, w.n_head, frames, frames, 1.0f / std::sqrt((float)hd),
                                       [&](int, int, int j) { return key_pad != nullptr ? (*key_pad)[j] : 0.0; });
    return block_ref::add(block_ref::linear(w.out_w.v, &w.out_b.v, o, nf, nf, frames), memory);
}

// Two linear maps, 16 to 24 and back to 16, with negative values set to zero in between.
Vec ref_ffn(const SanmWeights& w, const Vec& x, int frames) {
    Vec h = block_ref::linear(w.fc1_w.v, &w.fc1_b.v, x, w.n_feat, w.d_ff, frames);
    for (float& v : h) v = std::max(v, 0.0f);
    return block_ref::linear(w.fc2_w.v, &w.fc2_b.v, h, w.d_ff, w.n_feat, frames);
}

// Normalises before each sublayer, not after. The residual flag governs just the sum around
// attention; the one around the feed-forward part is unconditional. Both norms use an epsilon of
// 1e-12, which the graph has to match for rows of small variance.
Vec ref_block(const SanmWeights& w, const Vec& x, int frames, bool residual, const Vec* key_pad = nullptr,
              const Vec* frame_mask = nullptr) {
    const Vec* nab = w.norm_shifts ? &w.norm_attn_b.v : nullptr;
    const Vec* nfb = w.norm_shifts ? &w.norm_ffn_b.v : nullptr;
    Vec a = ref_attention(w, block_ref::layer_norm(x, w.norm_attn_w.v, nab, w.d_in, frames, 1e-12), frames, key_pad,
                          frame_mask);
    // A projection block must skip this sum, since x has d_in features, 12 in the encoder test,
    // and a has 16.
    if (residual) a = block_ref::add(x, a);
    return block_ref::add(a,
                          ref_ffn(w, block_ref::layer_norm(a, w.norm_ffn_w.v, nfb, w.n_feat, frames, 1e-12), frames));
}

// Cuts sequence b out of a batch stored back to back. With 6 frames per sequence, b = 1 starts at
// frame 6 and takes frames 6 to 11.
Vec sequence(const Vec& x, int d, int frames, int b) {
    return block_ref::frames_of(x, d, b * frames, frames);
}

// ---- tests ----

TEST(Sanm, LayerNormMatchesReference) {
    // The spread and offset shape the input rows. A spread of 1e-4 squares to 1e-8, a thousandth
    // of a 1e-5 epsilon, so a wrong epsilon shows up plainly. An offset of 300 makes the result
    // depend on subtracting the mean without losing the small differences.
    struct Case {
        const char* label;
        int width;
        float spread;
        float offset;
    };
    // Widths below, at and past the kernel's 16 lanes; rows of tiny spread,
    // which a 1e-5 epsilon would flatten, and rows far from zero.
    const Case cases[] = {
        {"tiny spread", 16, 1e-4f, 0.0f},
        {"narrow row", 12, 1.0f, 0.0f},
        {"lanes and a remainder", 37, 1.0f, 0.0f},
        {"model width far from zero", 512, 0.5f, 300.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Graph g;
        const Param w = g.near_one(c.width, 1), b = g.random({c.width}, 2, 0.1f);
        Vec xv = test_support::random_values((size_t)c.width * 3, 3, c.spread);
        for (float& v : xv) v += c.offset;
        const Param x = g.tensor({c.width, 3}, xv);
        ggml_tensor* with_shift = sanm::sv_layer_norm(g.ctx(), x.t, w.t, b.t);
        ggml_tensor* without = sanm::sv_layer_norm(g.ctx(), x.t, w.t, nullptr);
        // The run below returns the one tensor it is given. The other output has to be put into
        // the graph by hand, or there would be nothing computed to read back from it.
        ggml_build_forward_expand(g.graph(), with_shift);
        const Vec got = g.run(without);
        expect_close(Graph::read(with_shift), block_ref::layer_norm(x.v, w.v, &b.v, c.width, 3, 1e-12), 1e-3f, "shift");
        expect_close(got, block_ref::layer_norm(x.v, w.v, nullptr, c.width, 3, 1e-12), 1e-3f, "no shift");
    }
}

TEST(Sanm, FsmnMatchesReferenceOnBothPaths) {
    struct Case {
        int batch;
        ggml_type kernel;
        bool mask;
    };
    // A single sequence and a batch are both run with and without a mask, and both kernel types
    // appear at batch 1 and 2, so a fault confined to one combination is not hidden by another.
    const Case cases[] = {
        {1, GGML_TYPE_F32, false}, {2, GGML_TYPE_F32, false}, {1, GGML_TYPE_F16, true},
        {2, GGML_TYPE_F16, true},  {3, GGML_TYPE_F32, true},
    };
    const int nf = 8, frames = 9, kernel = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "B=" << c.batch << " " << ggml_type_name(c.kernel)
                                        << (c.mask ? " masked" : ""));
        Graph g;
        const Param w = g.random({kernel, 1, nf}, 10, 0.5f, c.kernel);
        const Param v = g.random({nf, frames, c.batch}, 11, 1.0f);
        // Starts with all frames real. In a batch, sequence 0 stays whole and the later ones lose
        // their last two frames, so a mask read at the wrong batch offset changes the result.
        Vec mask_v((size_t)frames * c.batch, 1.0f);
        for (int b = 1; b < c.batch; ++b)
            mask_v[(size_t)b * frames + frames - 1] = mask_v[(size_t)b * frames + frames - 2] = 0;
        // A lone sequence would otherwise have a mask of ones, which could not tell a masked run
        // from an unmasked one.
        if (c.batch == 1) mask_v[frames - 1] = 0;
        const Param mask = g.tensor({1, frames, c.batch}, mask_v);
        ggml_tensor* out = sanm::fsmn_branch(g.ctx(), v.t, w.t, kernel, c.mask ? mask.t : nullptr);
        // shape_of reports four dimensions, so a batch of one still ends in 1, 1.
        EXPECT_EQ(block_test::shape_of(out), (std::vector<int64_t>{nf, frames, c.batch, 1}));
        const Vec got = g.run(out);
        // One pass over v where it lies on every path: no im2col, no padded
        // or transposing copies.
        EXPECT_TRUE(g.has_op(GGML_OP_CUSTOM));
        // The test does not expand the graph itself, so the questions about its operations have to
        // come after the run.
        EXPECT_FALSE(g.has_op(GGML_OP_IM2COL));
        EXPECT_FALSE(g.has_op(GGML_OP_PAD));
        EXPECT_FALSE(g.has_op(GGML_OP_CONT));
        Vec want;
        // The reference knows one sequence at a time. Slicing values and mask per sequence and
        // joining the results in batch order also shows that the convolution does not reach from
        // one sequence into its neighbour.
        for (int b = 0; b < c.batch; ++b) {
            const Vec mb(mask_v.begin() + (size_t)b * frames, mask_v.begin() + (size_t)(b + 1) * frames);
            const Vec r = ref_fsmn(sequence(v.v, nf, frames, b), w.v, nf, frames, kernel, c.mask ? &mb : nullptr);
            want.insert(want.end(), r.begin(), r.end());
        }
        // The F16 kernel is compared with its own F32 conversion, which is
        // what the convolution runs on.
        expect_close(got, want, kTol);
    }
}

TEST(Sanm, FsmnResidualIsUnmaskedAndPaddingStaysInvisible) {
    const int nf = 8, frames = 7, kernel = 5;
    // Five real frames, then two padded ones. With a kernel of 5, frames 3 and 4 look two frames
    // ahead into the padding, so they are the ones that would change if the mask were ignored.
    const Vec mask_v = {1, 1, 1, 1, 1, 0, 0};
    Vec base_v = test_support::random_values((size_t)nf * frames, 20, 1.0f);
    Vec spoiled_v = base_v;
    // The padded frames 5 and 6 get a value far above the random ones, so that any leak is large.
    for (int t = 5; t < frames; ++t)
        for (int c = 0; c < nf; ++c) spoiled_v[(size_t)t * nf + c] = 100.0f;
    Vec outs[2];
    // Both passes draw the kernel from the same seed, so the two outputs can differ only through
    // the padded input frames. That is why the last comparison can ask for a tolerance of zero.
    for (int i = 0; i < 2; ++i) {
        Graph g;
        const Param w = g.random({kernel, 1, nf}, 21, 0.5f);
        const Param v = g.tensor({nf, frames}, i == 0 ? base_v : spoiled_v);
        const Param mask = g.tensor({1, frames, 1}, mask_v);
        outs[i] = g.run(sanm::fsmn_branch(g.ctx(), v.t, w.t, kernel, mask.t));
        if (i == 1) {
            // Padded rows: their own (unmasked) input plus the masked neighbourhood.
            const Vec want = ref_fsmn(spoiled_v, w.v, nf, frames, kernel, &mask_v);
            expect_close(outs[1], want, kTol);
            // Frame 6 sees frames 4 to 8, of which just frame 4 is real and unmasked, so the
            // convolution adds little to the residual of 100. Had the mask reached the residual as
            // well, the result would be near zero and fail the limit of 50.
            for (int c = 0; c < nf; ++c) EXPECT_GT(outs[1][(size_t)6 * nf + c], 50.0f);
        }
    }
    // Real frames never see the padded values.
    expect_close(block_ref::frames_of(outs[1], nf, 0, 5), block_ref::frames_of(outs[0], nf, 0, 5), 0.0f);
}

TEST(Sanm, AttentionMatchesReferenceAndPathsAgree) {
    struct Case {
        const char* label;
        int batch;
        bool key_mask;
        bool use_flash;
        ggml_type mat;
        // The path expected in the graph, kept apart from use_flash because a key mask overrides
        // the request.
        bool want_flash;
        int frames = 6;
    };
    const Case cases[] = {
        {"flash, one sequence", 1, false, true, GGML_TYPE_F32, true},
        {"explicit, one sequence", 1, false, false, GGML_TYPE_F32, false},
        {"flash requested with a key mask builds explicit", 2, true, true, GGML_TYPE_F32, false},
        {"f16 weights, flash", 2, false, true, GGML_TYPE_F16, true},
        // Long enough for flash attention's tiles of query rows, split over
        // the threads: a full tile and a short one per head.
        {"flash over query tiles", 2, false, true, GGML_TYPE_F32, true, 70},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const int frames = c.frames;
        Graph g;
        const SanmWeights w = make_sanm(g, 30, 16, c.mat);
        const Param x = g.random({16, frames, c.batch}, 31, 1.0f);
        Vec pad_v((size_t)frames * c.batch, 0.0f);
        // An additive term this large and negative leaves the key with practically no weight after
        // the softmax.
        pad_v[(size_t)frames * c.batch - 1] = -1e9f;  // last key of the last sequence
        // The two dimensions of 1 stand for queries and heads, so one value per key and sequence
        // is spread over both.
        const Param pad = g.tensor({frames, 1, 1, c.batch}, pad_v);
        sanm::SanmBlockParams p = w.params();
        p.use_flash = c.use_flash;
        // The mask tensor exists in all the cases, but it joins the computation only here.
        if (c.key_mask) p.attn_mask = pad.t;
        const Vec got = g.run(sanm::sanm_attention(g.ctx(), x.t, w.view(), p));
        EXPECT_EQ(g.has_op(GGML_OP_FLASH_ATTN_EXT), c.want_flash);
        // Flash attention reads q, k and v as views of the fused projection.
        if (c.want_flash) {
            // A copy at this point would mean that the split into heads had first been made
            // contiguous.
            EXPECT_FALSE(g.has_op(GGML_OP_CONT));
        }
        Vec want;
        for (int b = 0; b < c.batch; ++b) {
            const Vec pb(pad_v.begin() + (size_t)b * frames, pad_v.begin() + (size_t)(b + 1) * frames);
            // The last argument is null even with a key mask: attn_mask hides keys from attention
            // and leaves the memory branch alone, which takes its own mask through fsmn_mask.
            const Vec r = ref_attention(w, sequence(x.v, 16, frames, b), frames, c.key_mask ? &pb : nullptr, nullptr);
            want.insert(want.end(), r.begin(), r.end());
        }
        // The looser tolerance applies if either the flash path or F16 weights are involved; just
        // the explicit path in F32 is held to the tight one.
        expect_close(got, want, c.want_flash || c.mat == GGML_TYPE_F16 ? kF16Tol : kTol);
    }
}

TEST(Sanm, TwoBlockEncoderMatchesReference) {
    // A projection block from 12 input features, then a residual block.
    for (bool shifts : {true, false}) {
        SCOPED_TRACE(shifts ? "norm shifts" : "no norm shifts");
        Graph g;
        SanmWeights first = make_sanm(g, 40, 12), second = make_sanm(g, 60);
        first.norm_shifts = second.norm_shifts = shifts;
        const int frames = 7;
        const Param x = g.random({12, frames}, 41, 1.0f);
        // One set of settings serves both blocks, as they agree in heads, features and kernel and
        // differ only in input width, which is not among the settings.
        sanm::SanmBlockParams p = first.params();
        ggml_tensor* h = sanm::sanm_block_projection(g.ctx(), x.t, first.view(), p);
        ggml_tensor* out = sanm::sanm_block_residual(g.ctx(), h, second.view(), p);
        // Nested in the order of the graph: the inner call maps 12 to 16 features without the
        // attention residual, and its result feeds the outer call with the residual on.
        const Vec want = ref_block(second, ref_block(first, x.v, frames, false), frames, true);
        expect_close(g.run(out), want, kTol);
    }
}

TEST(Sanm, BlockGivesTheNextNormInItsLastSum) {
    // A residual block asked for the next block's input norm, fed its own
    // input norm as built by sv_layer_norm; with and without a shift.
    for (bool shift : {true, false}) {
        SCOPED_TRACE(shift ? "next norm with shift" : "next norm without shift");
        Graph g;
        const SanmWeights w = make_sanm(g, 90), next = make_sanm(g, 110);
        const int frames = 9;
        const Param x = g.random({16, frames, 2}, 91, 1.0f);
        sanm::SanmBlockParams p = w.params();
        p.use_flash = true;
        // The caller supplies the normalised input, as a preceding block would have handed it
        // over. It has to be built with this block's own first norm, because the reference applies
        // that norm to x.
        ggml_tensor* x_norm = sanm::sv_layer_norm(g.ctx(), x.t, w.norm_attn_w.t, w.norm_attn_b.t);
        const sanm::SanmBlockOut fused = sanm::sanm_block(g.ctx(), x.t, x_norm, w.view(), p, true, next.norm_attn_w.t,
                                                          shift ? next.norm_attn_b.t : nullptr);
        ASSERT_NE(fused.out_norm, nullptr);
        EXPECT_EQ(block_test::shape_of(fused.out_norm), (std::vector<int64_t>{16, frames, 2, 1}));
        // Both results are wanted from one computation, so out is added to the graph explicitly
        // next to the tensor given to run.
        ggml_build_forward_expand(g.graph(), fused.out);
        const Vec norm = g.run(fused.out_norm);
        const Vec out = Graph::read(fused.out);
        // The element-wise work runs inside the fused ops.
        for (ggml_op op : {GGML_OP_ADD, GGML_OP_MUL, GGML_OP_NORM, GGML_OP_UNARY}) {
            EXPECT_FALSE(g.has_op(op)) << ggml_op_name(op);
        }
        for (int b = 0; b < 2; ++b) {
            const Vec want = ref_block(w, sequence(x.v, 16, frames, b), frames, true);
            // The reference normalises the finished block output in a separate step, so the fused
            // result must equal block first, next norm second.
            const Vec want_norm = block_ref::layer_norm(want, next.norm_attn_w.v, shift ? &next.norm_attn_b.v : nullptr,
                                                        16, frames, 1e-12);
            expect_close(sequence(out, 16, frames, b), want, kF16Tol, "out");
            expect_close(sequence(norm, 16, frames, b), want_norm, kF16Tol, "out_norm");
        }
        // Without a next norm only the output comes back.
        EXPECT_EQ(sanm::sanm_block(g.ctx(), x.t, nullptr, w.view(), p, true, nullptr, nullptr).out_norm, nullptr);
    }
}

TEST(Sanm, BatchOfCopiesEqualsSingleSequence) {
    const int frames = 6, nf = 16;
    Graph g;
    const SanmWeights w = make_sanm(g, 70);
    const Param one = g.random({nf, frames, 1}, 71, 1.0f);
    Vec twice = one.v;
    twice.insert(twice.end(), one.v.begin(), one.v.end());
    const Param two = g.tensor({nf, frames, 2}, twice);
    // A zero bias and a mask of ones change no value, but a key mask that is not null is enough to
    // select the explicit path. The batch therefore tests the other path on the same numbers.
    const Param key_pad = g.constant({frames, 1, 1, 2}, 0.0f);
    const Param frame_mask = g.constant({1, frames, 2}, 1.0f);

    sanm::SanmBlockParams single = w.params();
    single.use_flash = true;
    sanm::SanmBlockParams batched = w.params();
    batched.attn_mask = key_pad.t, batched.fsmn_mask = frame_mask.t;

    ggml_tensor* fsmn_one = sanm::fsmn_branch(g.ctx(), one.t, w.fsmn_w.t, w.kernel, nullptr);
    ggml_tensor* fsmn_two = sanm::fsmn_branch(g.ctx(), two.t, w.fsmn_w.t, w.kernel, frame_mask.t);
    ggml_tensor* block_one = sanm::sanm_block_residual(g.ctx(), one.t, w.view(), single);
    ggml_tensor* block_two = sanm::sanm_block_residual(g.ctx(), two.t, w.view(), batched);
    // Four results come from one run: the last is passed to run, and these three have to be
    // expanded beforehand to be readable afterwards.
    for (ggml_tensor* t : {fsmn_one, fsmn_two, block_one}) ggml_build_forward_expand(g.graph(), t);
    const Vec b2 = g.run(block_two);
    const Vec f1 = Graph::read(fsmn_one), f2 = Graph::read(fsmn_two), b1 = Graph::read(block_one);
    expect_close(block_ref::frames_of(f2, nf, 0, frames), f1, kTol, "fsmn first");
    expect_close(block_ref::frames_of(f2, nf, frames, frames), f1, kTol, "fsmn second");
    // The single sequence ran the flash path, the batch the explicit one.
    expect_close(block_ref::frames_of(b2, nf, 0, frames), b1, kF16Tol, "block");
    expect_close(b1, ref_block(w, one.v, frames, true), kF16Tol, "block reference");
}

TEST(Sanm, SinusoidalTable) {
    // Starts with a stray value to show that the builder replaces the contents and the size and
    // does not append.
    std::vector<float> pe = {9.0f};
    // At depth 3 half the width is 1, and the frequency formula would divide by half - 1 = 0. The
    // expected table is zero throughout, 3 * 5 = 15 values.
    sanm::build_sinusoidal_pe(pe, 3, 5);
    EXPECT_EQ(pe, std::vector<float>(15, 0.0f));

    sanm::build_sinusoidal_pe(pe, 4, 1);
    ASSERT_EQ(pe.size(), 4u);
    // Positions count from 1, and the sines come before the cosines instead of alternating. With a
    // half width of 2, the frequencies are 1 and 1e-4.
    const float want[] = {std::sin(1.0f), (float)std::sin(1e-4), std::cos(1.0f), (float)std::cos(1e-4)};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(pe[i], want[i], 1e-7f) << i;

    // An odd depth leaves one column over: 4 sines, 4 cosines and a last column that must stay
    // zero.
    const int d = 9, n = 6, half = 4;
    sanm::build_sinusoidal_pe(pe, d, n);
    ASSERT_EQ(pe.size(), (size_t)d * n);
    for (int r = 0; r < n; ++r) {
        EXPECT_EQ(pe[(size_t)r * d + d - 1], 0.0f) << "row " << r;
        for (int i = 0; i < half; ++i) {
            // The frequencies fall geometrically from 1 at i = 0 to 1e-4 at i = 3, because the
            // divisor is half - 1 and not half. Row 0 uses position 1.
            const double angle = (r + 1) * std::pow(10000.0, -(double)i / (half - 1));
            EXPECT_NEAR(pe[(size_t)r * d + i], std::sin(angle), 1e-6) << r << " " << i;
            EXPECT_NEAR(pe[(size_t)r * d + half + i], std::cos(angle), 1e-6) << r << " " << i;
        }
    }
}

TEST(Sanm, LoadCheck) {
    struct Case {
        const char* label;
        // Edits copies of a sound view and its settings just before the check. The graph is passed
        // in so that a case can create a replacement tensor. As a plain function pointer it
        // accepts only lambdas without captures.
        void (*spoil)(Graph&, sanm::SanmBlockView&, sanm::SanmBlockParams&);
        const char* message;  // null: passes
    };
    const Case cases[] = {
        {"well formed", [](Graph&, sanm::SanmBlockView&, sanm::SanmBlockParams&) {}, nullptr},
        {"norm shifts may be null",
         [](Graph&, sanm::SanmBlockView& v, sanm::SanmBlockParams&) { v.norm_attn_b = v.norm_ffn_b = nullptr; },
         nullptr},
        {"even kernel", [](Graph&, sanm::SanmBlockView&, sanm::SanmBlockParams& p) { p.kernel_size = 4; },
         "sensevoice encoder: block settings invalid (n_feat=16 n_head=2 "
         "kernel=4 d_in=12): heads must divide "
         "n_feat, the kernel must be positive and odd"},
        {"heads do not divide", [](Graph&, sanm::SanmBlockView&, sanm::SanmBlockParams& p) { p.n_head = 3; },
         "sensevoice encoder: block settings invalid (n_feat=16 n_head=3 "
         "kernel=5 d_in=12): heads must divide "
         "n_feat, the kernel must be positive and odd"},
        {"projection input width",
         [](Graph& g, sanm::SanmBlockView& v, sanm::SanmBlockParams&) {
             // The 48 outputs are right for 3 * 16; the input width of 16 is what conflicts with
             // the 12 passed to check_block.
             v.qkv_w = g.random({16, 48}, 1).t;
         },
         "sensevoice encoder: block qkv_w has shape [16, 48], expected [12, 48]"},
        {"qkv bias required", [](Graph&, sanm::SanmBlockView& v, sanm::SanmBlockParams&) { v.qkv_b = nullptr; },
         "sensevoice encoder: block qkv_b is missing"},
        {"memory kernel length",
         [](Graph& g, sanm::SanmBlockView& v, sanm::SanmBlockParams&) {
             // kernel_size stays 5, so the tensor and the settings disagree, while the setting
             // itself is valid.
             v.fsmn_w = g.random({3, 1, 16}, 1).t;
         },
         "sensevoice encoder: block fsmn_w has shape [3, 1, 16], expected [5, 1, "
         "16]"},
        {"bf16 memory kernel",
         [](Graph& g, sanm::SanmBlockView& v, sanm::SanmBlockParams&) {
             // The shape is the expected one, which leaves the type as the sole reason to refuse
             // it.
             v.fsmn_w = ggml_new_tensor_3d(g.ctx(), GGML_TYPE_BF16, 5, 1, 16);
         },
         "sensevoice encoder: block fsmn_w has type bf16, expected f32 or f16"},
        {"feed-forward widths disagree",
         [](Graph& g, sanm::SanmBlockView& v, sanm::SanmBlockParams&) {
             // The first feed-forward matrix gives 24 features, so the second must take 24 and not
             // 20.
             v.fc2_w = g.random({20, 16}, 1).t;
         },
         "sensevoice encoder: block fc2_w has shape [20, 16], expected [24, 16]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Graph g;
        const SanmWeights w = make_sanm(g, 80, 12);
        sanm::SanmBlockView v = w.view();
        sanm::SanmBlockParams p = w.params();
        c.spoil(g, v, p);
        // Capture starts after the case has been set up, so the log holds what the check itself
        // reports.
        test_support::LogCapture log;
        // The name given here turns up at the front of the messages, as in "sensevoice encoder:".
        const transcribe_status status = sanm::check_block(v, p, 12, "sensevoice");
        if (c.message == nullptr) {
            EXPECT_EQ(status, TRANSCRIBE_OK);
            // A block that passes must also be silent, not merely return the right status.
            EXPECT_TRUE(log.empty());
        } else {
            EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD);
            EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << (log.empty() ? "" : log.lines()[0].second);
        }
    }
}

}  // namespace
