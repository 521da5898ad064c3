// Causal language-model layer against a plain loop reference on tiny random
// weights, the cache consistency between its builders (prefill, step,
// n-token step, batched), the cache records, the packed gate/up weights and
// the refusals that keep a tensor-library assertion from aborting.
#include "core/blocks/causal_lm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/weights.h"
#include "engine/blocks/graph_harness.h"
#include "engine/blocks/reference.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "support/engine_threads.h"
#include "support/log_capture.h"
#include "support/repack_placement.h"

namespace {

using block_ref::Vec;
using block_test::backend_values;
using block_test::expect_close;
using block_test::Graph;
using block_test::kF16Tol;
using block_test::kTol;
using block_test::Param;
using test_support::LogCapture;
namespace lm = transcribe::causal_lm;

constexpr float kInf = std::numeric_limits<float>::infinity();

// The defaults describe a small layer with two query heads per key/value head. n_embd is
// independent of n_head * head_dim, so a case may make the two differ.
struct Dims {
    int n_embd = 16;
    int n_head = 4;
    int n_head_kv = 2;
    int head_dim = 4;
    int n_ff = 24;
    bool qk_norm = false;
    bool in_scale = false;
    // Zero is a marker, not a factor: the attention scores are then scaled by 1/sqrt(head_dim),
    // which is 0.5 for a head of 4.
    float attn_scale = 0.0f;  // 0: the plain 1/sqrt(head_dim)
    float residual_scale = 1.0f;
};

// Each weight is held twice over, as the graph tensor t and the plain values v. The builders read
// the tensors through view and ref_layer reads the values, so a test that swaps a tensor in view
// alone no longer agrees with the reference.
struct Layer {
    Dims d;
    Param attn_norm, ffn_norm, wq, wk, wv, wo, q_norm, k_norm, gate_up, down, in_scale;
    lm::BlockView view;
    lm::BlockParams params;
};

// Each weight draws from its own seed, so no two of them are equal and a mix-up between, say, wk
// and wv shows in the output. The optional weights are made last, on seeds of their own, so
// turning them on leaves the others unchanged.
Layer make_layer(Graph& g, const Dims& d, uint32_t seed) {
    Layer L;
    L.d = d;
    // For the defaults q_dim is 16 and kv_dim is 8: keys and values are stored per key/value head,
    // not per query head.
    const int q_dim = d.n_head * d.head_dim, kv_dim = d.n_head_kv * d.head_dim;
    L.attn_norm = g.near_one(d.n_embd, seed + 1);
    L.ffn_norm = g.near_one(d.n_embd, seed + 2);
    L.wq = g.random({d.n_embd, q_dim}, seed + 3);
    L.wk = g.random({d.n_embd, kv_dim}, seed + 4);
    L.wv = g.random({d.n_embd, kv_dim}, seed + 5);
    L.wo = g.random({q_dim, d.n_embd}, seed + 6);
    // Gate and up share one matrix of 2 * n_ff rows, the gate in the first half and up in the
    // second. The split in ScaledLayerStepEqualsFullPrefill depends on that order.
    L.gate_up = g.random({d.n_embd, 2 * d.n_ff}, seed + 7);
    L.down = g.random({d.n_ff, d.n_embd}, seed + 8);
    // The initializer is positional. Optional weights start as nullptr, which means the layer goes
    // without them, and are filled in below when the dims ask for them.
    L.view = {L.attn_norm.t, L.ffn_norm.t, L.wq.t, L.wk.t, L.wv.t, L.wo.t, nullptr, nullptr, L.gate_up.t, L.down.t,
              nullptr};
    if (d.qk_norm) {
        // The q/k norms have head_dim entries, not n_embd: they are applied to each head
        // separately.
        L.q_norm = g.near_one(d.head_dim, seed + 9);
        L.k_norm = g.near_one(d.head_dim, seed + 10);
        L.view.q_norm = L.q_norm.t;
        L.view.k_norm = L.k_norm.t;
    }
    if (d.in_scale) {
        L.in_scale = g.near_one(d.n_embd, seed + 11);
        L.view.ffn_in_scale = L.in_scale.t;
    }
    // Positional as well. ref_layer reads the norm epsilon and the rotary base back from these
    // params, so a change here reaches both sides of the comparison.
    L.params = {d.n_head, d.n_head_kv, d.head_dim, 4096, 1e-6f, 10000.0f, d.attn_scale, d.residual_scale};
    return L;
}

// ---- plain reference ----

using RefOut = block_ref::CausalLayerOut;

// The layer over N tokens at the given positions, token i attending 0 .. i.
RefOut ref_layer(const Layer& L, const Vec& x, int N, const std::vector<int>& pos) {
    // The reference struct holds pointers into L, so it is built and used within this call and not
    // kept.
    block_ref::CausalLayerRef r;
    r.n_embd = L.d.n_embd;
    r.n_head = L.d.n_head;
    r.n_head_kv = L.d.n_head_kv;
    r.head_dim = L.d.head_dim;
    r.n_ff = L.d.n_ff;
    r.eps = L.params.rms_eps;
    r.theta = L.params.rope_theta;
    r.attn_norm = &L.attn_norm.v;
    r.ffn_norm = &L.ffn_norm.v;
    r.wq = &L.wq.v;
    r.wk = &L.wk.v;
    r.wv = &L.wv.v;
    r.wo = &L.wo.v;
    // Chosen by the flag and not by the vector: without q/k norms L.q_norm is an empty Param, and
    // its address would not be null.
    r.q_norm = L.d.qk_norm ? &L.q_norm.v : nullptr;
    r.k_norm = L.d.qk_norm ? &L.k_norm.v : nullptr;
    r.gate_up = &L.gate_up.v;
    r.down = &L.down.v;
    r.in_scale = L.d.in_scale ? &L.in_scale.v : nullptr;
    r.attn_scale = L.d.attn_scale;
    r.residual_scale = L.d.residual_scale;
    return block_ref::causal_layer(r, x, N, pos);
}

// ---- graph helpers ----

std::vector<int> iota(int first, int n) {
    std::vector<int> v(n);
    for (int i = 0; i < n; ++i) v[i] = first + i;
    return v;
}

// The values are written straight into the tensor's data, so the Graph's context has to hand out
// tensors with memory behind them.
ggml_tensor* i32(Graph& g, const std::vector<int>& values) {
    ggml_tensor* t = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_I32, (int64_t)values.size());
    for (size_t i = 0; i < values.size(); ++i) ((int32_t*)t->data)[i] = values[i];
    return t;
}

// Without a shape the result is one-dimensional. A given shape must hold exactly values.size()
// entries, because the loop writes that many: six values with {3, 2} give three rows for each of
// two sequences.
ggml_tensor* i64(Graph& g, const std::vector<int>& values, std::vector<int64_t> ne = {}) {
    if (ne.empty()) ne = {(int64_t)values.size()};
    ne.resize(4, 1);
    ggml_tensor* t = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_I64, ne[0], ne[1], ne[2], ne[3]);
    for (size_t i = 0; i < values.size(); ++i) ((int64_t*)t->data)[i] = values[i];
    return t;
}

// Additive mask [n_kv, n_q]: query i sees keys 0 .. first + i.
ggml_tensor* causal_mask(Graph& g, int n_kv, int n_q, int first, ggml_type type = GGML_TYPE_F16) {
    // Query i owns n_kv consecutive entries. With n_kv = 8, one query and first = 4, keys 0 to 4
    // are open and 5 to 7 are closed.
    Vec m((size_t)n_kv * n_q);
    for (int i = 0; i < n_q; ++i)
        for (int j = 0; j < n_kv; ++j) m[(size_t)i * n_kv + j] = j <= first + i ? 0.0f : -kInf;
    // Half precision is the default because the flash path refuses an F32 mask.
    return g.tensor({n_kv, n_q}, m, type).t;
}

Vec columns(const Vec& x, int d, int first, int n) { return block_ref::frames_of(x, d, first, n); }

// The caches live on a backend owned by the fixture. Objects declared in a test body are destroyed
// before TearDown runs, so they are gone when the backend is freed.
class CausalLmTest : public ::testing::Test {
protected:
    void SetUp() override { backend_ = test_support::cpu_backend(); }
    void TearDown() override { ggml_backend_free(backend_); }

    lm::KvCache cache(const Dims& d, int n_ctx, int n_layer, int n_seq = 1, ggml_type type = GGML_TYPE_F32) {
        lm::KvCache c;
        // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns
        // a value. With n_seq = 1 the batched initializer gives an ordinary single cache.
        EXPECT_TRUE(lm::kv_init_batched(c, backend_, n_ctx, d.n_head_kv, d.head_dim, n_layer, n_seq, type));
        return c;
    }

    ggml_backend_t backend_ = nullptr;
};

// ---- the layer against the reference ----

TEST_F(CausalLmTest, PrefillMatchesTheReference) {
    struct Case {
        const char* label;
        Dims dims;
        bool flash;
        ggml_type kv_type;
        // Cases on the flash path or with an F16 cache are held to kF16Tol, the explicit path over
        // an F32 cache to the tighter kTol.
        float tol;
    };
    Dims plain, norms, scaled, wide;
    norms.qk_norm = true;
    scaled.qk_norm = scaled.in_scale = true;
    // Here the heads span 16 * 4 = 64 values while the model width is 32, so this case also covers
    // wq and wo that are not square.
    wide.n_head = 16, wide.n_head_kv = 8, wide.n_embd = 32;  // query heads 0 and 1 share KV head 0
    const Case cases[] = {
        {"explicit", plain, false, GGML_TYPE_F32, kTol},
        {"flash", plain, true, GGML_TYPE_F32, kF16Tol},
        {"explicit, q/k norms", norms, false, GGML_TYPE_F32, kTol},
        {"flash, q/k norms", norms, true, GGML_TYPE_F32, kF16Tol},
        {"explicit, norms and ffn_in_scale", scaled, false, GGML_TYPE_F32, kTol},
        {"flash, norms and ffn_in_scale", scaled, true, GGML_TYPE_F32, kF16Tol},
        {"explicit, F16 cache", scaled, false, GGML_TYPE_F16, kF16Tol},
        {"explicit, H 16 / H_kv 8", wide, false, GGML_TYPE_F32, kTol},
        {"flash, H 16 / H_kv 8", wide, true, GGML_TYPE_F32, kF16Tol},
    };
    const int T = 5;
    const std::vector<int> pos = {3, 4, 6, 9, 13};  // rotary at positions that are not the cache rows
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Graph g;
        const Layer L = make_layer(g, c.dims, 100);
        const Param x = g.random({c.dims.n_embd, T}, 7, 1.0f);
        // Eight rows for five tokens and two layers for one, so that a wrong row or layer offset
        // lands somewhere the checks below can see.
        lm::KvCache kv = cache(c.dims, 8, 2, 1, c.kv_type);
        lm::BlockOpts opts;
        opts.flash = c.flash;
        // The builder just adds nodes to the graph. The cache is filled when g.run computes them,
        // so the cache checks have to follow the run.
        ggml_tensor* out = lm::block_prefill(g.ctx(), g.graph(), x.t, L.view, L.params, kv, 1, T,
                                             causal_mask(g, T, T, 0), i32(g, pos), opts);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(block_test::shape_of(out), (std::vector<int64_t>{c.dims.n_embd, T, 1, 1}));
        const RefOut ref = ref_layer(L, x.v, T, pos);
        expect_close(g.run(out), ref.out, c.tol, "output");
        // Both paths give nearly the same numbers, so the outputs alone would not reveal that the
        // flag had been ignored.
        EXPECT_EQ(g.has_op(GGML_OP_FLASH_ATTN_EXT), c.flash);
        // Layer 1 of the cache holds the rotated keys and plain values at rows 0 .. T-1, layer 0 stays zero.
        const int kv_dim = c.dims.n_head_kv * c.dims.head_dim;
        const Vec k = backend_values(kv.k), v = backend_values(kv.v);
        // A layer spans the whole context, not just the T rows in use: with kv_dim 8 that is 64
        // values, so layer 1 starts at 64 and its five written rows end at 104.
        const size_t layer_elems = (size_t)8 * kv_dim;
        // The keys are cached after rotation, so the rows must match the reference's rotated keys;
        // a later step can attend to them as they are.
        expect_close(Vec(k.begin() + layer_elems, k.begin() + layer_elems + (size_t)T * kv_dim), ref.k_rot, c.tol, "k");
        expect_close(Vec(v.begin() + layer_elems, v.begin() + layer_elems + (size_t)T * kv_dim), ref.v, c.tol, "v");
        // Exact zeros: the layer that was not built must not have been touched at all.
        EXPECT_EQ(Vec(k.begin(), k.begin() + layer_elems), Vec(layer_elems, 0.0f));
    }
}

// With constant inputs every value row of KV head h is c_h, so each query
// head's output is the value of the KV head it reads, whatever it attends.
TEST_F(CausalLmTest, QueryHeadsShareTheirKvHead) {
    Dims d;
    // The model width equals 16 * 4, which allows the output projection to be an identity and lets
    // each head's values be read directly from the output.
    d.n_head = 16, d.n_head_kv = 8, d.head_dim = 4, d.n_embd = 64;
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "explicit");
        Graph g;
        Layer L = make_layer(g, d, 5);
        const int kv_dim = d.n_head_kv * d.head_dim;
        Vec wv((size_t)d.n_embd * kv_dim), wo((size_t)d.n_embd * d.n_embd, 0.0f);
        // Every row of wv that belongs to KV head h holds (h + 1) / 64. Summed over 64 inputs of
        // one this gives h + 1: output row 9 belongs to head 9 / 4 = 2 and yields 3.
        for (int o = 0; o < kv_dim; ++o)
            for (int i = 0; i < d.n_embd; ++i) wv[(size_t)o * d.n_embd + i] = float(o / d.head_dim + 1) / d.n_embd;
        for (int i = 0; i < d.n_embd; ++i) wo[(size_t)i * d.n_embd + i] = 1.0f;
        // An RMS norm of all ones is one again, so a unit weight passes the input unchanged into
        // wv.
        L.view.attn_norm = g.constant({d.n_embd}, 1.0f).t;
        L.view.wv = g.tensor({d.n_embd, kv_dim}, wv).t;
        L.view.wo = g.tensor({d.n_embd, d.n_embd}, wo).t;
        // A zero down projection makes the feed-forward part add nothing, which leaves the input
        // plus the attention output.
        L.view.ffn_down = g.constant({d.n_ff, d.n_embd}, 0.0f).t;
        const int T = 3;
        lm::KvCache kv = cache(d, 4, 1);
        lm::BlockOpts opts;
        opts.flash = flash;
        ggml_tensor* out = lm::block_prefill(g.ctx(), g.graph(), g.constant({d.n_embd, T}, 1.0f).t, L.view, L.params,
                                             kv, 0, T, causal_mask(g, T, T, 0), i32(g, iota(0, T)), opts);
        const Vec got = g.run(out);
        for (int t = 0; t < T; ++t)
            for (int head = 0; head < d.n_head; ++head)
                for (int e = 0; e < d.head_dim; ++e) {
                    // Subtracting 1 removes the residual input. Attention weights sum to one, so
                    // the random wq and wk do not matter. Query head 5 reads KV head 5 / 2 = 2 and
                    // must give 3.
                    EXPECT_NEAR(got[(size_t)t * d.n_embd + head * d.head_dim + e] - 1.0f, head / 2 + 1, 2e-3)
                        << "token " << t << " head " << head;
                }
    }
}

TEST_F(CausalLmTest, LastOnlyIsTheLastColumn) {
    Dims d;
    d.qk_norm = true;
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "explicit");
        Graph g;
        const Layer L = make_layer(g, d, 40);
        const int T = 6;
        const Param x = g.random({d.n_embd, T}, 9, 1.0f);
        // Each build writes its prompt to a cache, so the two runs in one graph get separate ones
        // and the caches can be compared afterwards.
        lm::KvCache full_kv = cache(d, 8, 1), last_kv = cache(d, 8, 1);
        lm::BlockOpts opts;
        opts.flash = flash;
        ggml_tensor* full = lm::block_prefill(g.ctx(), g.graph(), x.t, L.view, L.params, full_kv, 0, T,
                                              causal_mask(g, T, T, 0), i32(g, iota(0, T)), opts);
        // The options are read while a layer is being built, so changing them here does not affect
        // the full build above.
        opts.last_only = 1;
        ggml_tensor* last = lm::block_prefill(g.ctx(), g.graph(), x.t, L.view, L.params, last_kv, 0, T,
                                              causal_mask(g, T, T, 0), i32(g, iota(0, T)), opts);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(block_test::shape_of(last), (std::vector<int64_t>{d.n_embd, 1, 1, 1}));
        // The full output is not an ancestor of the last column, so it has to be put into the
        // graph explicitly to hold values when it is read below.
        ggml_build_forward_expand(g.graph(), full);
        const Vec last_values = g.run(last);
        expect_close(last_values, columns(Graph::read(full), d.n_embd, T - 1, 1), 1e-6f);
        // Dropping the other columns must not happen before the keys are stored, or later steps
        // would attend to missing rows. Equality is exact because both caches come from the same
        // computation.
        EXPECT_EQ(backend_values(last_kv.k), backend_values(full_kv.k));  // the whole prompt is still cached
    }
}

// ---- cache consistency between the builders ----

TEST_F(CausalLmTest, StepContinuesThePrefill) {
    Dims d;
    d.qk_norm = d.in_scale = true;
    struct Case {
        const char* label;
        bool flash;
        ggml_type kv_type;
        float tol;
    };
    const Case cases[] = {
        {"explicit", false, GGML_TYPE_F32, kTol},
        {"flash", true, GGML_TYPE_F32, kF16Tol},
        {"explicit, F16 cache", false, GGML_TYPE_F16, kF16Tol},
        {"flash, F16 cache", true, GGML_TYPE_F16, kF16Tol},
    };
    // The context is longer than the five tokens used, so the cache comparison also covers rows
    // that must remain zero.
    const int T = 4, n_ctx = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The weights and tokens have a Graph of their own because three separate graphs below,
        // each computed by itself, read them.
        Graph weights;
        const Layer L = make_layer(weights, d, 60);
        const Param x = weights.random({d.n_embd, T + 1}, 3, 1.0f);
        ggml_tensor* prompt = ggml_view_2d(weights.ctx(), x.t, d.n_embd, T, x.t->nb[1], 0);
        // A view without a copy: the last token begins T columns in, at byte 4 * 16 * 4 = 256.
        ggml_tensor* next = ggml_view_2d(weights.ctx(), x.t, d.n_embd, 1, x.t->nb[1], T * x.t->nb[1]);
        lm::BlockOpts opts;
        opts.flash = c.flash;

        // One prefill of T + 1 tokens.
        lm::KvCache whole_kv = cache(d, n_ctx, 1, 1, c.kv_type);
        Graph whole;
        // The output has T + 1 columns. Only column T is compared with the step, as it is the one
        // that sees the whole sequence.
        const Vec want = whole.run(lm::block_prefill(whole.ctx(), whole.graph(), x.t, L.view, L.params, whole_kv, 0,
                                                     T + 1, causal_mask(whole, T + 1, T + 1, 0),
                                                     i32(whole, iota(0, T + 1)), opts));

        // A prefill of T, then one step at row T.
        lm::KvCache kv = cache(d, n_ctx, 1, 1, c.kv_type);
        Graph first;
        // This graph has to be computed before the step graph is, since the step attends to the
        // keys and values it leaves in the cache.
        first.run(lm::block_prefill(first.ctx(), first.graph(), prompt, L.view, L.params, kv, 0, T,
                                    causal_mask(first, T, T, 0), i32(first, {0, 1, 2, 3}), opts));
        Graph step;
        // The window is T + 1 = 5 rows, the four prompt rows and the step's own row 4. The step's
        // key has to be written before attention reads the window, because the mask opens that row
        // too.
        const Vec got = step.run(lm::block_step(step.ctx(), step.graph(), next, L.view, L.params, kv, 0, T + 1,
                                                causal_mask(step, T + 1, 1, T), i32(step, {T}), i64(step, {T}),
                                                c.flash));
        expect_close(got, columns(want, d.n_embd, T, 1), c.tol, "step");
        // The whole cache is compared, so the step must have written row 4 and nothing beyond it.
        expect_close(backend_values(kv.k), backend_values(whole_kv.k), c.tol, "cache");
    }
}

// The scaled layer (score scale and residual multiplier off their plain
// values): the prefill follows the reference, a step after a shorter prefill
// gives the full prefill's last column although the rows after it hold stale
// keys, and separate gate/up weights give the packed result.
TEST_F(CausalLmTest, ScaledLayerStepEqualsFullPrefill) {
    Dims d;
    // Well away from the default 1/sqrt(4) = 0.5, so a builder that ignored the field would miss
    // the reference.
    d.attn_scale = 0.125f;
    d.residual_scale = 0.22f;
    struct Case {
        const char* label;
        bool flash;
        ggml_type kv_type;
        float tol;
    };
    const Case cases[] = {
        {"explicit", false, GGML_TYPE_F32, kTol},
        {"flash", true, GGML_TYPE_F32, kF16Tol},
        {"explicit, F16 cache", false, GGML_TYPE_F16, kF16Tol},
        {"flash, F16 cache", true, GGML_TYPE_F16, kF16Tol},
    };
    const int T = 4, n_ctx = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Graph weights;
        const Layer L = make_layer(weights, d, 90);
        const Param x = weights.random({d.n_embd, T + 1}, 13, 1.0f);
        // One junk token for every cache row, drawn at three times the scale of the real input, so
        // that a single stale key let through the mask would move the result clearly.
        const Param junk = weights.random({d.n_embd, n_ctx}, 14, 3.0f);
        ggml_tensor* prompt = ggml_view_2d(weights.ctx(), x.t, d.n_embd, T, x.t->nb[1], 0);
        ggml_tensor* next = ggml_view_2d(weights.ctx(), x.t, d.n_embd, 1, x.t->nb[1], T * x.t->nb[1]);
        lm::BlockOpts opts;
        opts.flash = c.flash;

        lm::KvCache whole_kv = cache(d, n_ctx, 1, 1, c.kv_type);
        Graph whole;
        const Vec want = whole.run(lm::block_prefill(whole.ctx(), whole.graph(), x.t, L.view, L.params, whole_kv, 0,
                                                     T + 1, causal_mask(whole, T + 1, T + 1, 0),
                                                     i32(whole, iota(0, T + 1)), opts));
        // Ties the full prefill to the plain loops first. The comparisons further down use it as
        // their expected value.
        expect_close(want, ref_layer(L, x.v, T + 1, iota(0, T + 1)).out, c.tol, "prefill against the reference");

        // Every row written with other tokens first, so rows T+1 .. n_ctx-1 stay stale.
        lm::KvCache kv = cache(d, n_ctx, 1, 1, c.kv_type);
        Graph stale;
        stale.run(lm::block_prefill(stale.ctx(), stale.graph(), junk.t, L.view, L.params, kv, 0, n_ctx,
                                    causal_mask(stale, n_ctx, n_ctx, 0), i32(stale, iota(0, n_ctx)), opts));
        Graph first;
        // Overwrites rows 0 to 3 of the junk. Row 4 is left for the step to replace, and rows 5 to
        // 7 keep their stale keys.
        first.run(lm::block_prefill(first.ctx(), first.graph(), prompt, L.view, L.params, kv, 0, T,
                                    causal_mask(first, T, T, 0), i32(first, iota(0, T)), opts));
        Graph step;
        // The window covers all eight rows, stale ones included, and just the mask keeps them out:
        // with first = 4 keys 5 to 7 are closed. A caller can therefore use one fixed window for
        // every step.
        const Vec got = step.run(lm::block_step(step.ctx(), step.graph(), next, L.view, L.params, kv, 0, n_ctx,
                                                causal_mask(step, n_ctx, 1, T), i32(step, {T}), i64(step, {T}),
                                                c.flash));
        expect_close(got, columns(want, d.n_embd, T, 1), c.tol, "step over a stale cache");

        // The same prefill from separate gate and up weights.
        const size_t half = (size_t)d.n_embd * d.n_ff;
        lm::BlockView split = L.view;
        // The packed weight is cleared so that the builder has nothing to use but the separate
        // pair. The first half of the rows is the gate and the second half up.
        split.ffn_gate_up = nullptr;
        split.ffn_gate = weights.tensor({d.n_embd, d.n_ff}, Vec(L.gate_up.v.begin(), L.gate_up.v.begin() + half)).t;
        split.ffn_up = weights.tensor({d.n_embd, d.n_ff}, Vec(L.gate_up.v.begin() + half, L.gate_up.v.end())).t;
        lm::KvCache split_kv = cache(d, n_ctx, 1, 1, c.kv_type);
        Graph unpacked;
        expect_close(unpacked.run(lm::block_prefill(unpacked.ctx(), unpacked.graph(), x.t, split, L.params, split_kv,
                                                    0, T + 1, causal_mask(unpacked, T + 1, T + 1, 0),
                                                    i32(unpacked, iota(0, T + 1)), opts)),
                     want, 1e-5f, "separate gate and up");
    }
}

TEST_F(CausalLmTest, NTokenStepEqualsSingleSteps) {
    Dims d;
    d.qk_norm = true;
    // Two prompt tokens and three step tokens fill a window of five rows in a cache of eight.
    const int T = 2, t = 3, n_ctx = 8, n_kv = T + t;
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "explicit");
        Graph weights;
        const Layer L = make_layer(weights, d, 80);
        const Param x = weights.random({d.n_embd, T + t}, 4, 1.0f);
        // A view of n token columns beginning at column first. The data stays in the weights
        // graph, which outlives the graphs that read the view.
        auto cols = [&](int first, int n) {
            return ggml_view_2d(weights.ctx(), x.t, d.n_embd, n, x.t->nb[1], first * x.t->nb[1]);
        };
        lm::BlockOpts opts;
        opts.flash = flash;
        lm::KvCache at_once = cache(d, n_ctx, 1), one_by_one = cache(d, n_ctx, 1);
        // Both caches begin from the same two-token prefill, so a later difference comes from the
        // way the three steps are taken.
        for (lm::KvCache* kv : {&at_once, &one_by_one}) {
            Graph g;
            g.run(lm::block_prefill(g.ctx(), g.graph(), cols(0, T), L.view, L.params, *kv, 0, T,
                                    causal_mask(g, T, T, 0), i32(g, iota(0, T)), opts));
        }
        Graph n_step;
        // All three tokens write their keys at once, so the mask has to keep them in order among
        // themselves: the first sees rows 0 to 2 and the last rows 0 to 4.
        const Vec got = n_step.run(lm::block_step_n(n_step.ctx(), n_step.graph(), cols(T, t), L.view, L.params,
                                                    at_once, 0, t, n_kv, causal_mask(n_step, n_kv, t, T),
                                                    i32(n_step, iota(T, t)), i64(n_step, iota(T, t)), flash));
        Vec want;
        for (int i = 0; i < t; ++i) {
            Graph g;
            // Here the window grows with each token, to 3, 4 and 5 rows, so a later row is not
            // even in view. Each graph must be computed before the next is built on its cache
            // rows.
            const Vec column = g.run(lm::block_step(g.ctx(), g.graph(), cols(T + i, 1), L.view, L.params, one_by_one,
                                                    0, T + i + 1, causal_mask(g, T + i + 1, 1, T + i),
                                                    i32(g, {T + i}), i64(g, {T + i}), flash));
            want.insert(want.end(), column.begin(), column.end());
        }
        expect_close(got, want, flash ? kF16Tol : kTol, "outputs");
        expect_close(backend_values(at_once.k), backend_values(one_by_one.k), kTol, "cache");
        // Against the reference of the whole sequence.
        expect_close(got, columns(ref_layer(L, x.v, T + t, iota(0, T + t)).out, d.n_embd, T, t),
                     flash ? kF16Tol : kTol, "reference");
    }
}

// Three sequences of different prompt lengths in one batched cache: the
// batched builders equal three single-sequence runs.
TEST_F(CausalLmTest, BatchedBuildersEqualSingleRuns) {
    Dims d;
    d.qk_norm = d.in_scale = true;
    // Layer 1 of 2 is used, so that the layer offset and the sequence offset both matter in the
    // batched cache.
    const int B = 3, n_ctx = 8, layers = 2, layer = 1;
    Graph weights;
    const Layer L = make_layer(weights, d, 120);
    std::vector<Param> prompts, steps;
    // Unequal lengths, and not in ascending order, so sequences sharing a row or taking each
    // other's slot would be noticed.
    const int lengths[B] = {2, 4, 3};
    for (int b = 0; b < B; ++b) {
        prompts.push_back(weights.random({d.n_embd, lengths[b]}, 200 + b, 1.0f));
        steps.push_back(weights.random({d.n_embd, 1}, 300 + b, 1.0f));
    }

    // Single runs: prefill, then one step.
    std::vector<Vec> single_out;
    std::vector<lm::KvCache> singles;
    for (int b = 0; b < B; ++b) {
        singles.push_back(cache(d, n_ctx, layers));
        lm::BlockOpts opts;
        // The single runs use the flash path as well because the batched step has no other.
        opts.flash = 1;
        Graph g;
        const int n = lengths[b];
        g.run(lm::block_prefill(g.ctx(), g.graph(), prompts[b].t, L.view, L.params, singles[b], layer, n,
                                causal_mask(g, n, n, 0), i32(g, iota(0, n)), opts));
        Graph s;
        single_out.push_back(s.run(lm::block_step(s.ctx(), s.graph(), steps[b].t, L.view, L.params, singles[b],
                                                  layer, n + 1, causal_mask(s, n + 1, 1, n), i32(s, {n}),
                                                  i64(s, {n}), true)));
    }

    // Each sequence prefilled into its slot of the batched cache, then one batched step.
    lm::KvCache batched = cache(d, n_ctx, layers, B);
    for (int b = 0; b < B; ++b) {
        lm::BlockOpts opts;
        opts.flash = 1;
        // kv_seq selects the slot of the batched cache this prompt goes to, and kv_n_seq must
        // state how many the cache has; the default of one is refused for a cache of several
        // sequences.
        opts.kv_seq = b;
        opts.kv_n_seq = B;
        Graph g;
        const int n = lengths[b];
        g.run(lm::block_prefill(g.ctx(), g.graph(), prompts[b].t, L.view, L.params, batched, layer, n,
                                causal_mask(g, n, n, 0), i32(g, iota(0, n)), opts));
    }
    // One window serves all three rows, so it has to reach the longest prompt plus its step: 4 +
    // 1.
    const int n_kv = 5;
    Graph s;
    Vec x_rows, mask_rows;
    for (int b = 0; b < B; ++b) {
        x_rows.insert(x_rows.end(), steps[b].v.begin(), steps[b].v.end());
        // Each sequence opens its prompt rows and its own new row. Sequence 0 has two prompt
        // tokens, so keys 0 to 2 are open and rows 3 and 4, which it never wrote, are closed.
        for (int j = 0; j < n_kv; ++j) mask_rows.push_back(j <= lengths[b] ? 0.0f : -kInf);
    }
    // Positions and cache rows are the prompt lengths 2, 4 and 3: each sequence goes on where its
    // own prompt ended, although they step together.
    ggml_tensor* out = lm::block_step_batched(
        s.ctx(), s.graph(), s.tensor({d.n_embd, B}, x_rows).t, L.view, L.params, batched, layer, n_kv, B,
        s.tensor({n_kv, B}, mask_rows, GGML_TYPE_F16).t, i32(s, {2, 4, 3}), i64(s, {2, 4, 3}), true);
    ASSERT_NE(out, nullptr);
    const Vec got = s.run(out);
    const int kv_dim = d.n_head_kv * d.head_dim;
    const Vec batched_k = backend_values(batched.k);
    for (int b = 0; b < B; ++b) {
        SCOPED_TRACE("sequence " + std::to_string(b));
        expect_close(columns(got, d.n_embd, b, 1), single_out[b], kF16Tol, "step");
        const Vec single_k = backend_values(singles[b].k);
        const size_t block = (size_t)n_ctx * kv_dim;
        // Sequences are nested inside layers. A block is 8 * 8 = 64 values, so layer 1 of sequence
        // 2 is block 1 * 3 + 2 = 5 and starts at value 320.
        const size_t offset = ((size_t)layer * B + b) * block;
        // The single cache has one block per layer, so its layer 1 is values 64 to 127. The whole
        // block is compared, the unwritten rows included.
        expect_close(Vec(batched_k.begin() + offset, batched_k.begin() + offset + block),
                     Vec(single_k.begin() + layer * block, single_k.begin() + (layer + 1) * block), kTol, "cache");
    }
}

TEST_F(CausalLmTest, BatchedPrefillEqualsSingleRuns) {
    Dims d;
    d.qk_norm = true;
    const int B = 2, T = 3, n_ctx = 6;
    Graph weights;
    const Layer L = make_layer(weights, d, 140);
    const Param x = weights.random({d.n_embd, T, B}, 11, 1.0f);
    struct Case {
        const char* label;
        bool shared_positions;
        std::vector<int> positions;  // per sequence: T * B entries
    };
    // Three positions are shared by both sequences, six are split between them. In the second case
    // sequence 1 rotates at 5, 6, 7 while its keys still go to cache rows 0, 1, 2, so positions
    // and rows must not be confused.
    const Case cases[] = {{"shared positions", true, {0, 1, 2}}, {"per-sequence positions", false, {0, 1, 2, 5, 6, 7}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        lm::KvCache batched = cache(d, n_ctx, 1, B);
        Graph g;
        std::vector<int> rows;
        for (int b = 0; b < B; ++b)
            for (int i = 0; i < T; ++i) rows.push_back(i);
        // One [T, T] mask serves both sequences, whereas the row indexes are given for each: 0, 1,
        // 2 twice, shaped [3, 2].
        ggml_tensor* out = lm::block_prefill_batched(g.ctx(), g.graph(), x.t, L.view, L.params, batched, 0, T, B,
                                                     causal_mask(g, T, T, 0), i32(g, c.positions),
                                                     i64(g, rows, {T, B}), true);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(block_test::shape_of(out), (std::vector<int64_t>{d.n_embd, T, B, 1}));
        const Vec got = g.run(out);
        for (int b = 0; b < B; ++b) {
            const std::vector<int> pos =
                c.shared_positions ? c.positions
                                   : std::vector<int>(c.positions.begin() + b * T, c.positions.begin() + (b + 1) * T);
            // The sequences follow each other in the flat values, so sequence b begins at column b
            // * T.
            const Vec xb = columns(x.v, d.n_embd, b * T, T);
            // Each sequence is checked against the reference run alone, which also shows that no
            // attention crosses from one to the other.
            expect_close(columns(got, d.n_embd, b * T, T), ref_layer(L, xb, T, pos).out, kF16Tol,
                         "sequence " + std::to_string(b));
        }
    }
}

// ---- the cache records ----

TEST_F(CausalLmTest, KvInitNamesSizesAndTypes) {
    struct Case {
        const char* label;
        int n_seq;
        ggml_type type;
        bool ok;
        const char* k_name;
        // What the cache records, which is not always what was asked for: zero sequences are
        // stored as one.
        int stored_n_seq;
        const char* message;
    };
    // A count of zero or one gives the single cache's tensor names and its log prefix; from two on
    // the batched ones are used. A quantized type is refused either way.
    const Case cases[] = {
        {"single F32", 1, GGML_TYPE_F32, true, "kv_self_k", 1, nullptr},
        {"single F16", 1, GGML_TYPE_F16, true, "kv_self_k", 1, nullptr},
        {"batched of one is single", 1, GGML_TYPE_F16, true, "kv_self_k", 1, nullptr},
        {"batched of zero is single", 0, GGML_TYPE_F32, true, "kv_self_k", 1, nullptr},
        {"batched of three", 3, GGML_TYPE_F32, true, "kv_self_k_batched", 3, nullptr},
        {"Q8_0 single", 1, GGML_TYPE_Q8_0, false, nullptr, 0, "causal_lm kv_init: unsupported kv_type=8"},
        {"Q8_0 batched", 2, GGML_TYPE_Q8_0, false, nullptr, 0, "causal_lm kv_init_batched: unsupported kv_type=8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LogCapture log;
        lm::KvCache kv;
        // Six rows, two key/value heads of four values and three layers.
        const bool ok = lm::kv_init_batched(kv, backend_, 6, 2, 4, 3, c.n_seq, c.type);
        ASSERT_EQ(ok, c.ok);
        if (!ok) {
            EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message));
            // A refused init must leave no tensor behind. The remaining checks read through kv.k,
            // hence the continue.
            EXPECT_EQ(kv.k, nullptr);
            continue;
        }
        EXPECT_STREQ(ggml_get_name(kv.k), c.k_name);
        // Character 8 of both names is the k after "kv_self_", so replacing it gives the matching
        // name of the value tensor.
        const std::string v_name = std::string(c.k_name).replace(8, 1, "v");
        EXPECT_STREQ(ggml_get_name(kv.v), v_name.c_str());
        EXPECT_EQ(kv.n_seq, c.stored_n_seq);
        EXPECT_EQ(kv.n_ctx, 6);
        EXPECT_EQ(kv.k->type, c.type);
        // 6 * 2 * 4 * 3 = 144 values for one sequence and 432 for three.
        EXPECT_EQ(ggml_nelements(kv.k), 6 * 2 * 4 * 3 * c.stored_n_seq);
        EXPECT_EQ(ggml_nelements(kv.v), ggml_nelements(kv.k));
        EXPECT_EQ(kv.pos0, 0);
        EXPECT_EQ(kv.pos1, 0);
    }
}

TEST_F(CausalLmTest, FreshCacheReadsZeroAndFreeResets) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        lm::KvCache kv;
        ASSERT_TRUE(lm::kv_init(kv, backend_, 5, 2, 4, 2, type));
        // Stale bytes from an earlier allocation must not show through.
        std::vector<uint8_t> junk(ggml_nbytes(kv.k), 0x5a);
        ggml_backend_tensor_set(kv.k, junk.data(), 0, junk.size());
        // The second init is made on a cache that is still allocated and full of junk, so it has
        // to replace the old buffer and clear the new one.
        ASSERT_TRUE(lm::kv_init(kv, backend_, 5, 2, 4, 2, type));
        // 5 rows * 2 heads * 4 values * 2 layers = 80.
        EXPECT_EQ(backend_values(kv.k), Vec(80, 0.0f));
        EXPECT_EQ(backend_values(kv.v), Vec(80, 0.0f));
        // Set to nonzero values so that the reset by free can be told from the initial state.
        kv.pos0 = 3;
        kv.pos1 = 4;
        kv.free();
        EXPECT_EQ(kv.k, nullptr);
        EXPECT_EQ(kv.v, nullptr);
        EXPECT_EQ(kv.buf, nullptr);
        EXPECT_EQ(kv.ctx, nullptr);
        EXPECT_EQ(kv.pos0, 0);
        EXPECT_EQ(kv.pos1, 0);
        kv.free();  // twice is safe
    }
}

TEST_F(CausalLmTest, KvInitRefusesSizes) {
    struct Case {
        ggml_backend_t backend;
        int n_ctx, n_head_kv, head_dim, n_layer;
    };
    // Each of the first five cases has one bad argument. The last has positive sizes throughout,
    // but their product is 2^93, which does not fit in 64 bits, so the size check itself must not
    // overflow.
    const Case cases[] = {{nullptr, 4, 2, 4, 1},  {backend_, 0, 2, 4, 1}, {backend_, 4, -1, 4, 1},
                          {backend_, 4, 2, 0, 1}, {backend_, 4, 2, 4, 0}, {backend_, 1 << 30, 1 << 30, 1 << 30, 8}};
    for (const Case& c : cases) {
        LogCapture log;
        lm::KvCache kv;
        EXPECT_FALSE(lm::kv_init(kv, c.backend, c.n_ctx, c.n_head_kv, c.head_dim, c.n_layer, GGML_TYPE_F32));
        EXPECT_EQ(kv.k, nullptr);
        ASSERT_FALSE(log.empty());
        // rfind with start 0 is a prefix test: the rest of the line, which may list the arguments,
        // is left open.
        EXPECT_EQ(log.lines()[0].second.rfind("causal_lm kv_init: invalid arguments", 0), 0u) << log.lines()[0].second;
    }
}

// ---- packed gate and up weights ----

// Weight tensors in a backend buffer, as a model holds them.
class WeightsOnBackend {
public:
    WeightsOnBackend(ggml_backend_t backend, int n_tensors) : backend_(backend) {
        // Headers only. The tensors get their data in allocate, so add has to be called for all of
        // them first, and for no more than n_tensors.
        ggml_init_params params{(size_t)n_tensors * ggml_tensor_overhead(), nullptr, true};
        ctx_ = ggml_init(params);
    }
    ~WeightsOnBackend() {
        // allocate may not have been called, in which case there is no buffer to release.
        if (buf_ != nullptr) ggml_backend_buffer_free(buf_);
        ggml_free(ctx_);
    }
    WeightsOnBackend(const WeightsOnBackend&) = delete;
    WeightsOnBackend& operator=(const WeightsOnBackend&) = delete;

    ggml_tensor* add(ggml_type type, int ne0, int ne1) { return ggml_new_tensor_2d(ctx_, type, ne0, ne1); }
    // Covers the tensors that exist in the context at this moment; one added later would have no
    // data.
    void allocate() { buf_ = ggml_backend_alloc_ctx_tensors(ctx_, backend_); }

private:
    ggml_backend_t backend_;
    ggml_context* ctx_ = nullptr;
    ggml_backend_buffer_t buf_ = nullptr;
};

TEST_F(CausalLmTest, PackedGateUpEqualsSeparateProducts) {
    // A width of 64 is a multiple of the 32-value block of Q8_0, which quantized rows require.
    const int n_embd = 64, n_ff = 8, layers = 2;
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        SCOPED_TRACE(ggml_type_name(type));
        Graph g;
        WeightsOnBackend w(backend_, 2 * layers);
        // packed gets its full size up front because the entries keep the addresses of its
        // elements; growing it later could move them and leave those pointers dangling.
        std::vector<ggml_tensor*> gates, ups, packed(layers, nullptr);
        std::vector<lm::GateUpEntry> entries;
        for (int l = 0; l < layers; ++l) {
            gates.push_back(w.add(type, n_embd, n_ff));
            ups.push_back(w.add(type, n_embd, n_ff));
            entries.push_back({gates.back(), ups.back(), &packed[l]});
        }
        w.allocate();
        // Even numbers fill gates and odd ones ups, so l = 3 is the up weight of layer 1. Each
        // matrix has a seed of its own.
        for (int l = 0; l < 2 * layers; ++l) {
            const Vec values = test_support::random_values((size_t)n_embd * n_ff, 500 + l, 0.5f);
            // The row size depends on the type: 64 values take 256 bytes as F32, 128 as F16 and 68
            // as Q8_0 (two blocks of 34).
            std::vector<uint8_t> bytes(ggml_row_size(type, n_embd) * n_ff);
            ggml_quantize_chunk(type, values.data(), bytes.data(), 0, n_ff, n_embd, nullptr);
            ggml_backend_tensor_set(l % 2 == 0 ? gates[l / 2] : ups[l / 2], bytes.data(), 0, bytes.size());
        }
        lm::PackedGateUpHandles handles;
        ASSERT_TRUE(lm::pack_gate_up(backend_, n_embd, n_ff, entries, handles, "fam"));
        // The weights mark lets the scheduler place the products on the backend that holds this
        // buffer.
        EXPECT_EQ(ggml_backend_buffer_get_usage(handles.buf), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        const Param x = g.random({n_embd, 3}, 77, 1.0f);
        for (int l = 0; l < layers; ++l) {
            ASSERT_NE(packed[l], nullptr);
            EXPECT_EQ(packed[l]->type, type);
            EXPECT_EQ(block_test::shape_of(packed[l]), (std::vector<int64_t>{n_embd, 2 * n_ff, 1, 1}));
            ggml_tensor* both = ggml_mul_mat(g.ctx(), packed[l], x.t);
            ggml_tensor* gate = ggml_mul_mat(g.ctx(), gates[l], x.t);
            ggml_tensor* up = ggml_mul_mat(g.ctx(), ups[l], x.t);
            // The separate products are not ancestors of the packed one, so they are added to the
            // graph by hand to be computed in the same run.
            ggml_build_forward_expand(g.graph(), gate);
            ggml_build_forward_expand(g.graph(), up);
            const Vec got = g.run(both);
            const Vec gv = Graph::read(gate), uv = Graph::read(up);
            for (int t = 0; t < 3; ++t) {
                // A packed output column holds 16 values, the gate's eight and then up's eight:
                // for token 1 these are values 16 to 23 and 24 to 31. Equality is exact, because
                // packing should place the same rows one after the other without converting them.
                EXPECT_EQ(Vec(got.begin() + t * 2 * n_ff, got.begin() + t * 2 * n_ff + n_ff),
                          Vec(gv.begin() + t * n_ff, gv.begin() + (t + 1) * n_ff));
                EXPECT_EQ(Vec(got.begin() + t * 2 * n_ff + n_ff, got.begin() + (t + 1) * 2 * n_ff),
                          Vec(uv.begin() + t * n_ff, uv.begin() + (t + 1) * n_ff));
            }
        }
        handles.free();
        EXPECT_EQ(handles.buf, nullptr);
        // A second free finds the buffer pointer already null and has nothing left to release.
        handles.free();
    }
}

// Packed into the CPU back end's repacked buffer type, the weights give the
// products of the plain packing (the repacked kernels sum in another order;
// their F16 products take the activations unrounded).
TEST_F(CausalLmTest, PackedGateUpInRepackedBufferMatchesPlain) {
    ggml_backend_buffer_type_t repack = transcribe::load_common::cpu_repack_buffer_type(backend_);
    if (repack == nullptr) GTEST_SKIP() << "no repacked buffer type on this CPU";
    const int n_embd = 64, n_ff = 24;
    struct Case {
        ggml_type type;
        float tol;
    };
    for (const Case c : {Case{GGML_TYPE_F32, kTol}, Case{GGML_TYPE_F16, kF16Tol}, Case{GGML_TYPE_Q8_0, kTol}}) {
        SCOPED_TRACE(ggml_type_name(c.type));
        ggml_tensor probe = test_support::weight_description(c.type, n_embd, 2 * n_ff);  // the packed weight
        // The probe has the shape of the packed weight, 2 * n_ff rows, since that is what the
        // buffer type will be asked to multiply. A type it cannot run is passed over, so how many
        // types are tested depends on the CPU.
        if (!transcribe::load_common::buffer_type_runs_product(repack, backend_, &probe)) continue;  // not on this CPU
        WeightsOnBackend w(backend_, 2);
        ggml_tensor* gate = w.add(c.type, n_embd, n_ff);
        ggml_tensor* up = w.add(c.type, n_embd, n_ff);
        w.allocate();
        for (int i = 0; i < 2; ++i) {
            const Vec values = test_support::random_values((size_t)n_embd * n_ff, 900 + i, 0.5f);
            std::vector<uint8_t> bytes(ggml_row_size(c.type, n_embd) * n_ff);
            ggml_quantize_chunk(c.type, values.data(), bytes.data(), 0, n_ff, n_embd, nullptr);
            ggml_backend_tensor_set(i == 0 ? gate : up, bytes.data(), 0, bytes.size());
        }
        ggml_tensor* plain = nullptr;
        ggml_tensor* repacked = nullptr;
        lm::PackedGateUpHandles plain_handles, repacked_handles;
        // The same two sources are packed twice. Without a buffer type the backend's default is
        // used; with one given, the packed copy goes there and the sources stay as they were.
        ASSERT_TRUE(lm::pack_gate_up(backend_, n_embd, n_ff, {{gate, up, &plain}}, plain_handles, "fam"));
        ASSERT_TRUE(lm::pack_gate_up(backend_, n_embd, n_ff, {{gate, up, &repacked}}, repacked_handles, "fam", repack));
        EXPECT_EQ(ggml_backend_buffer_get_type(plain_handles.buf), ggml_backend_get_default_buffer_type(backend_));
        // Checked explicitly, because a silent return to the default buffer would make the
        // comparison below pass without testing the repacked kernels.
        EXPECT_EQ(ggml_backend_buffer_get_type(repacked_handles.buf), repack);
        EXPECT_EQ(ggml_backend_buffer_get_usage(repacked_handles.buf), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        // One activation column and several, an odd number, so that products of a single vector
        // and of an incomplete group are both covered.
        for (int rows : {1, 7}) {
            SCOPED_TRACE(rows);
            Graph g;
            const Param x = g.random({n_embd, rows}, 78 + rows, 1.0f);
            ggml_tensor* want = ggml_mul_mat(g.ctx(), plain, x.t);
            ggml_build_forward_expand(g.graph(), want);
            // Both products are computed in one run: the plain one was expanded above, and run
            // adds the repacked one.
            const Vec got = g.run(ggml_mul_mat(g.ctx(), repacked, x.t));
            expect_close(got, Graph::read(want), c.tol);
        }
    }
}

TEST_F(CausalLmTest, PackGateUpRefusals) {
    WeightsOnBackend w(backend_, 8);
    // Tensors are also made inside the table of cases, so the context is sized for more than the
    // two good ones.
    auto t2 = [&](ggml_type type, int ne0, int ne1) { return w.add(type, ne0, ne1); };
    ggml_tensor* slot = nullptr;
    ggml_tensor* good_gate = t2(GGML_TYPE_F16, 32, 4);
    ggml_tensor* good_up = t2(GGML_TYPE_F16, 32, 4);
    struct Case {
        const char* label;
        ggml_backend_t backend;
        int n_embd, n_ff;
        std::vector<lm::GateUpEntry> entries;
        const char* message;
    };
    // An F16 half of 32 x 4 takes 256 bytes, so the packed weight needs 512; an up weight of three
    // rows brings 192, hence 256 + 192. The type case would fail on size too, yet the type message
    // is expected, so types are compared before sizes. The 8 and 1 are the ggml type numbers of
    // Q8_0 and F16.
    const Case cases[] = {
        {"no entries", backend_, 32, 4, {}, "fam: pack_gate_up invalid args (hidden=32 intermediate=4 n=0)"},
        {"null backend", nullptr, 32, 4, {{good_gate, good_up, &slot}},
         "fam: pack_gate_up invalid args (hidden=32 intermediate=4 n=1)"},
        {"zero width", backend_, 0, 4, {{good_gate, good_up, &slot}},
         "fam: pack_gate_up invalid args (hidden=0 intermediate=4 n=1)"},
        {"null member", backend_, 32, 4, {{good_gate, good_up, &slot}, {good_gate, nullptr, &slot}},
         "fam: pack_gate_up entry 1 has null member"},
        {"null out", backend_, 32, 4, {{good_gate, good_up, nullptr}}, "fam: pack_gate_up entry 0 has null member"},
        {"Q8_0 gate, F16 up", backend_, 32, 4,
         {{good_gate, good_up, &slot}, {t2(GGML_TYPE_Q8_0, 32, 4), good_up, &slot}},
         "fam: pack_gate_up entry 1 gate/up type mismatch (8 vs 1)"},
        {"size mismatch", backend_, 32, 4, {{good_gate, t2(GGML_TYPE_F16, 32, 3), &slot}},
         "fam: pack_gate_up size mismatch (512 vs 256 + 192)"},
    };
    // Comes after the table because building the cases adds tensors, and those too must exist
    // before the buffer is allocated.
    w.allocate();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LogCapture log;
        lm::PackedGateUpHandles handles;
        EXPECT_FALSE(lm::pack_gate_up(c.backend, c.n_embd, c.n_ff, c.entries, handles, "fam"));
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message));
        // Called after a refusal, where the handles may hold nothing.
        handles.free();
    }
}

// ---- refusals before any node is added ----

TEST_F(CausalLmTest, BuildersRefuseWhatDoesNotFit) {
    const Dims d;
    Graph weights;
    const Layer L = make_layer(weights, d, 20);
    // Four rows and two layers. The cases are measured against these numbers: a fifth row and
    // layer index 2 are the first ones outside.
    lm::KvCache kv = cache(d, 4, 2);
    lm::KvCache batched = cache(d, 4, 2, 2);
    const bool flash = true;
    struct Case {
        const char* label;
        std::function<ggml_tensor*(Graph&)> build;
        // Compared as a prefix, so the table need not repeat whatever details follow.
        const char* message;  // prefix of the logged line
    };
    // Input of the model width with n tokens for each of b sequences. Its values do not matter, as
    // no graph is computed here.
    auto x = [&](Graph& g, int n, int b = 1) { return g.constant({d.n_embd, n, b}, 0.5f).t; };
    lm::BlockOpts flash_opts;
    flash_opts.flash = 1;
    const Case cases[] = {
        {"prefill longer than the cache",
         [&](Graph& g) {
             return lm::block_prefill(g.ctx(), g.graph(), x(g, 5), L.view, L.params, kv, 0, 5, causal_mask(g, 5, 5, 0),
                                      i32(g, iota(0, 5)), flash_opts);
         },
         "causal_lm block_prefill: T=5 outside [1, n_ctx=4]"},
        {"prefill of a layer past the cache",
         [&](Graph& g) {
             // The layers are 0 and 1, so index 2 is one past the last and would address memory
             // behind the cache.
             return lm::block_prefill(g.ctx(), g.graph(), x(g, 2), L.view, L.params, kv, 2, 2, causal_mask(g, 2, 2, 0),
                                      i32(g, iota(0, 2)), flash_opts);
         },
         "causal_lm block_prefill: cache block 2"},
        {"prefill with too few positions",
         [&](Graph& g) {
             // Three tokens with two positions: the rotation would otherwise read an entry that is
             // not there.
             return lm::block_prefill(g.ctx(), g.graph(), x(g, 3), L.view, L.params, kv, 0, 3, causal_mask(g, 3, 3, 0),
                                      i32(g, iota(0, 2)), flash_opts);
         },
         "causal_lm block_prefill: positions must be I32 with 3 entries"},
        {"prefill with an F32 mask on the flash path",
         [&](Graph& g) {
             return lm::block_prefill(g.ctx(), g.graph(), x(g, 3), L.view, L.params, kv, 0, 3,
                                      causal_mask(g, 3, 3, 0, GGML_TYPE_F32), i32(g, iota(0, 3)), flash_opts);
         },
         "causal_lm block_prefill: kq_mask type f32 unsupported"},
        {"prefill with a mask too narrow",
         [&](Graph& g) {
             return lm::block_prefill(g.ctx(), g.graph(), x(g, 3), L.view, L.params, kv, 0, 3, causal_mask(g, 2, 3, 0),
                                      i32(g, iota(0, 3)), flash_opts);
         },
         "causal_lm block_prefill: kq_mask [2, 3, 1, 1] does not fit"},
        {"prefill of a batched cache as a single one",
         [&](Graph& g) {
             // flash_opts leaves kv_n_seq at its default of one. The cache holds two sequences, so
             // the offsets of its layers would be computed for the wrong layout.
             return lm::block_prefill(g.ctx(), g.graph(), x(g, 2), L.view, L.params, batched, 0, 2,
                                      causal_mask(g, 2, 2, 0), i32(g, iota(0, 2)), flash_opts);
         },
         "causal_lm block_prefill: kv_seq=0 kv_n_seq=1 do not fit a cache of 2 sequences"},
        {"step window past the cache",
         [&](Graph& g) {
             return lm::block_step(g.ctx(), g.graph(), x(g, 1), L.view, L.params, kv, 0, 5, causal_mask(g, 5, 1, 4),
                                   i32(g, {4}), i64(g, {4}), flash);
         },
         "causal_lm block_step: n_kv=5 outside [1, n_ctx=4]"},
        {"step of zero window",
         [&](Graph& g) {
             // The mask keeps one column although the window is zero, so the refusal has to come
             // from n_kv and not from an odd mask.
             return lm::block_step(g.ctx(), g.graph(), x(g, 1), L.view, L.params, kv, 0, 0, causal_mask(g, 1, 1, 0),
                                   i32(g, {0}), i64(g, {0}), flash);
         },
         "causal_lm block_step: n_kv=0 outside [1, n_ctx=4]"},
        {"step with two rows for one token",
         [&](Graph& g) {
             // Two row indexes for a single key: the count has to match the tokens written,
             // whatever the rows are.
             return lm::block_step(g.ctx(), g.graph(), x(g, 1), L.view, L.params, kv, 0, 2, causal_mask(g, 2, 1, 1),
                                   i32(g, {1}), i64(g, {1, 2}), flash);
         },
         "causal_lm block_step: row_index must be I64 with 1 entries"},
        {"step on an empty cache",
         [&](Graph& g) {
             lm::KvCache empty;
             return lm::block_step(g.ctx(), g.graph(), x(g, 1), L.view, L.params, empty, 0, 1, causal_mask(g, 1, 1, 0),
                                   i32(g, {0}), i64(g, {0}), flash);
         },
         "causal_lm block_step: cache not initialised"},
        {"n-token step longer than the cache",
         [&](Graph& g) {
             // The window of four is valid by itself. What does not fit is writing five keys into
             // four rows.
             return lm::block_step_n(g.ctx(), g.graph(), x(g, 5), L.view, L.params, kv, 0, 5, 4,
                                     causal_mask(g, 4, 5, 0), i32(g, iota(0, 5)), i64(g, iota(0, 5)), flash);
         },
         "causal_lm block_step_n: 5 tokens outside [1, n_ctx=4]"},
        {"n-token step with the wrong input width",
         [&](Graph& g) {
             // The tensor has three columns while the call, the positions and the rows all say
             // two, so just the input is at odds.
             return lm::block_step_n(g.ctx(), g.graph(), x(g, 3), L.view, L.params, kv, 0, 2, 4,
                                     causal_mask(g, 4, 2, 0), i32(g, iota(0, 2)), i64(g, iota(0, 2)), flash);
         },
         "causal_lm block_step_n: input [16, 3, 1] does not hold 2 x 1 tokens"},
        {"batched step without flash",
         [&](Graph& g) {
             return lm::block_step_batched(g.ctx(), g.graph(), x(g, 2), L.view, L.params, batched, 0, 2, 2,
                                           causal_mask(g, 2, 2, 1), i32(g, {1, 1}), i64(g, {1, 1}), false);
         },
         "causal_lm block_step_batched: non-flash path unsupported"},
        {"batched prefill without flash",
         [&](Graph& g) {
             return lm::block_prefill_batched(g.ctx(), g.graph(), x(g, 2, 2), L.view, L.params, batched, 0, 2, 2,
                                              causal_mask(g, 2, 2, 0), i32(g, {0, 1}), i64(g, {0, 1, 0, 1}, {2, 2}),
                                              false);
         },
         "causal_lm block_prefill_batched: non-flash unsupported"},
        {"batched step of more rows than sequences",
         [&](Graph& g) {
             return lm::block_step_batched(g.ctx(), g.graph(), x(g, 3), L.view, L.params, batched, 0, 2, 3,
                                           causal_mask(g, 2, 3, 1), i32(g, {1, 1, 1}), i64(g, {1, 1, 1}), true);
         },
         "causal_lm block_step_batched: B=3 outside [1, n_seq=2]"},
        {"batched step of a layer past the cache",
         [&](Graph& g) {
             // Blocks are counted as layer * n_seq + sequence, so layer 2 of a cache of two
             // sequences is block 4, the first one past blocks 0 to 3.
             return lm::block_step_batched(g.ctx(), g.graph(), x(g, 2), L.view, L.params, batched, 2, 2, 2,
                                           causal_mask(g, 2, 2, 1), i32(g, {1, 1}), i64(g, {1, 1}), true);
         },
         "causal_lm block_step_batched: cache block 4"},
        {"batched prefill longer than the cache",
         [&](Graph& g) {
             // Every row index is 0 and so inside the cache, which leaves the token count as the
             // misfit.
             return lm::block_prefill_batched(g.ctx(), g.graph(), x(g, 5, 2), L.view, L.params, batched, 0, 5, 2,
                                              causal_mask(g, 5, 5, 0), i32(g, iota(0, 5)),
                                              i64(g, std::vector<int>(10, 0), {5, 2}), true);
         },
         "causal_lm block_prefill_batched: 5 tokens outside [1, n_ctx=4]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Graph g;
        LogCapture log;
        // Counted before the build so that a refusal can be shown to leave the graph exactly as it
        // was. A half-built layer would otherwise be computed along with the next thing expanded
        // into the graph.
        const size_t nodes = (size_t)ggml_graph_n_nodes(g.graph());
        ggml_tensor* out = c.build(g);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ((size_t)ggml_graph_n_nodes(g.graph()), nodes);
        ASSERT_FALSE(log.empty());
        // The last line is taken, as it is the one nearest to the refusal should anything have
        // been logged earlier.
        const std::string line = log.lines().back().second;
        EXPECT_EQ(line.rfind(c.message, 0), 0u) << line;
    }
}

// ---- load-time check ----

TEST_F(CausalLmTest, CheckBlockNamesTheFirstMisfit) {
    const Dims d;
    Graph g;
    // The shapes follow from the default dims: wq [16, 16], wk [16, 8] and the packed gate/up [16,
    // 48]. The expected shapes in the messages are these numbers.
    const Layer good = make_layer(g, d, 30);
    struct Case {
        const char* label;
        // Edits a copy of the good layer, so each case differs from a valid layer by that one
        // change.
        std::function<void(lm::BlockView&, lm::BlockParams&)> change;
        const char* message;
    };
    const Case cases[] = {
        {"fits", [](lm::BlockView&, lm::BlockParams&) {}, nullptr},
        {"with q/k norms and ffn_in_scale",
         [&](lm::BlockView& v, lm::BlockParams&) {
             // One tensor can stand for both norms because the check is about shapes, not about
             // values or about who else uses the tensor.
             v.q_norm = v.k_norm = g.constant({4}, 1.0f).t;
             v.ffn_in_scale = g.constant({16}, 1.0f).t;
         },
         nullptr},
        {"separate gate and up",
         [&](lm::BlockView& v, lm::BlockParams&) {
             // With the packed weight absent, the separate pair is accepted in its place. The next
             // case leaves out both forms, and the message then names the packed one.
             v.ffn_gate_up = nullptr;
             v.ffn_gate = v.ffn_up = g.constant({16, 24}, 0).t;
         },
         nullptr},
        {"no gate/up at all", [](lm::BlockView& v, lm::BlockParams&) { v.ffn_gate_up = nullptr; },
         "fam decoder: layer 2 ffn_gate_up is missing"},
        {"H not a multiple of H_kv", [](lm::BlockView&, lm::BlockParams& p) { p.n_head_kv = 3; },
         "fam decoder: layer 2 n_head 4 is not a positive multiple of n_head_kv 3 (head_dim 4)"},
        {"no head size", [](lm::BlockView&, lm::BlockParams& p) { p.head_dim = 0; },
         "fam decoder: layer 2 n_head 4 is not a positive multiple of n_head_kv 2 (head_dim 0)"},
        {"wq of another width", [&](lm::BlockView& v, lm::BlockParams&) { v.wq = g.constant({16, 12}, 0).t; },
         "fam decoder: layer 2 wq has shape [16, 12], expected [16, 16]"},
        {"wk sized for every head", [&](lm::BlockView& v, lm::BlockParams&) { v.wk = g.constant({16, 16}, 0).t; },
         "fam decoder: layer 2 wk has shape [16, 16], expected [16, 8]"},
        {"missing ffn_down", [](lm::BlockView& v, lm::BlockParams&) { v.ffn_down = nullptr; },
         "fam decoder: layer 2 ffn_down is missing"},
        {"gate_up of one half", [&](lm::BlockView& v, lm::BlockParams&) { v.ffn_gate_up = g.constant({16, 24}, 0).t; },
         "fam decoder: layer 2 ffn_gate_up has shape [16, 24], expected [16, 48]"},
        {"q_norm of the model width", [&](lm::BlockView& v, lm::BlockParams&) { v.q_norm = g.constant({16}, 1).t; },
         "fam decoder: layer 2 q_norm has shape [16], expected [4]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Fresh copies for every case, or a change would carry over into those after it.
        lm::BlockView view = good.view;
        lm::BlockParams params = good.params;
        c.change(view, params);
        LogCapture log;
        // The layer number 2 and the family name "fam" serve only to label the message.
        const transcribe_status status = lm::check_block(view, params, d.n_embd, d.n_ff, 2, "fam");
        if (c.message == nullptr) {
            EXPECT_EQ(status, TRANSCRIBE_OK);
            // A layer that fits must be silent, including one without its optional weights.
            EXPECT_TRUE(log.empty());
        } else {
            EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD);
            EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << (log.empty() ? "" : log.lines()[0].second);
        }
    }
}

}  // namespace
