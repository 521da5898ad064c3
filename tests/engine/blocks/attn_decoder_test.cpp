// The cross-attention decoder against a plain loop reference on tiny random
// weights, the consistency of its caches between the builders (prompt,
// one-token passes, fixed-window step, batched), the cache records and the
// refusals that keep a tensor-library assertion from aborting.
#include "core/blocks/attn_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/blocks/attn_decoder_reference.h"
#include "engine/blocks/graph_harness.h"
#include "engine/blocks/reference.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "support/engine_threads.h"
#include "support/log_capture.h"

namespace {

using block_ref::Vec;
using block_test::backend_values;
using block_test::expect_close;
using block_test::Graph;
using block_test::kF16Tol;
using block_test::kTol;
using block_test::Param;
using test_support::LogCapture;
namespace ad = transcribe::attn_decoder;

// Negated, it closes slots in the step graphs' masks, which set_f16 converts to half precision;
// infinity keeps its meaning there. The prompt graph's mask is an F32 tensor and gets -1e9 from
// causal_values instead.
constexpr float kInf = std::numeric_limits<float>::infinity();
// With 2 heads, 16 gives 8 values per head. Several refusal tests spell these sizes out in their
// expected messages, such as "d_model (16)", "t_enc=5" and "the 16 positions", so a change here
// has to be carried into those strings. Token ids in the tests must stay below kVocab and
// positions below kPositions.
constexpr int kDd = 16, kHeads = 2, kFf = 24, kVocab = 12, kPositions = 16, kTenc = 5;

// The weights of one layer in both forms the tests need: the t of a Param goes into the views for
// the builders, its v into the plain reference. Both sides therefore work from the same numbers.
struct LayerParams {
    Param n1w, n1b, qw, qb, kw, kb, vw, vb, ow, ob, n2w, n2b, cqw, cqb, ckw, ckb, cvw, cvb, cow, cob, n3w, n3b, upw,
        upb, downw, downb;
};

// A decoder of tiny random weights and the views the builders take.
struct Decoder {
    int n_layers = 2;
    ad::Activation activation = ad::Activation::relu;
    bool tied = false;        // head from the token embedding
    bool log_softmax = true;  // in the non-argmax graph
    // hw is filled even for a tied head. In that case the view gets a null head and the reference
    // an empty one, and the drawn values go unused; hb is applied either way.
    Param tok, pos, enw, enb, onw, onb, hw, hb;
    std::vector<LayerParams> layers;
    // view.layers points into this vector's heap buffer. Returning or moving a Decoder keeps that
    // buffer, but a copy's view would still point at the views of its source, so pass a Decoder by
    // reference.
    std::vector<ad::LayerView> views;
    ad::DecoderView view;
    ad::DecoderParams params;
};

// Draws the parameters into g and wires up the views. The tensors belong to g, so that Graph has
// to outlive the Decoder. The same seed and layer count draw the same sequence whatever
// activation, tying or log-softmax is asked for, which lets a test change one option and keep the
// weights.
Decoder make_decoder(Graph& g, int n_layers, ad::Activation activation, bool tied, bool log_softmax, uint32_t seed,
                     ad::Taps taps = ad::Taps::sub_layers) {
    Decoder d;
    d.n_layers = n_layers;
    d.activation = activation;
    d.tied = tied;
    d.log_softmax = log_softmax;
    // Incremented before each draw, so no two parameters of a decoder share a seed. The eight
    // shared parameters take seed+1 to seed+8 and a layer takes 26 more: with seed 10, layer 0
    // uses 19 to 44 and layer 1 starts at 45.
    uint32_t s = seed;
    d.tok = g.random({kDd, kVocab}, ++s, 1.0f);
    d.pos = g.random({kDd, kPositions}, ++s, 0.5f);
    d.enw = g.near_one(kDd, ++s);
    d.enb = g.random({kDd}, ++s, 0.1f);
    d.onw = g.near_one(kDd, ++s);
    d.onb = g.random({kDd}, ++s, 0.1f);
    // Drawn without looking at tied, so the seeds of the parameters after it do not shift between
    // a tied and an untied decoder.
    d.hw = g.random({kDd, kVocab}, ++s, 0.5f);
    d.hb = g.random({kVocab}, ++s, 0.2f);
    d.layers.resize(n_layers);
    d.views.resize(n_layers);
    for (int l = 0; l < n_layers; ++l) {
        LayerParams& L = d.layers[l];
        // The shape is {in, out}: the input width is the fastest-running dimension, so the values
        // are laid out as out rows of in values, as block_ref::linear takes them from v.
        auto mat = [&](int in, int out) { return g.random({in, out}, ++s, 0.4f); };
        auto bias = [&](int n) { return g.random({n}, ++s, 0.1f); };
        // The comma operator runs its operands from left to right, so the seeds are handed out in
        // a fixed order. Reordering these statements changes which weights a seed gives.
        L.n1w = g.near_one(kDd, ++s), L.n1b = bias(kDd);
        L.qw = mat(kDd, kDd), L.qb = bias(kDd), L.kw = mat(kDd, kDd), L.kb = bias(kDd);
        L.vw = mat(kDd, kDd), L.vb = bias(kDd), L.ow = mat(kDd, kDd), L.ob = bias(kDd);
        L.n2w = g.near_one(kDd, ++s), L.n2b = bias(kDd);
        L.cqw = mat(kDd, kDd), L.cqb = bias(kDd), L.ckw = mat(kDd, kDd), L.ckb = bias(kDd);
        L.cvw = mat(kDd, kDd), L.cvb = bias(kDd), L.cow = mat(kDd, kDd), L.cob = bias(kDd);
        L.n3w = g.near_one(kDd, ++s), L.n3b = bias(kDd);
        L.upw = mat(kDd, kFf), L.upb = bias(kFf), L.downw = mat(kFf, kDd), L.downb = bias(kDd);
        // Filled by position. The entries all have the same type, so two swapped ones would still
        // compile and would show up as wrong scores.
        d.views[l] = {L.n1w.t,  L.n1b.t,  L.qw.t,  L.qb.t,  L.kw.t,  L.kb.t,  L.vw.t,  L.vb.t,   L.ow.t,
                      L.ob.t,   L.n2w.t,  L.n2b.t, L.cqw.t, L.cqb.t, L.ckw.t, L.ckb.t, L.cvw.t,  L.cvb.t,
                      L.cow.t,  L.cob.t,  L.n3w.t, L.n3b.t, L.upw.t, L.upb.t, L.downw.t, L.downb.t};
    }
    // The address is taken after views has reached its final size; growing the vector later would
    // leave view.layers dangling. A null head weight tells the builders to use the token
    // embedding.
    d.view = {d.tok.t, d.pos.t, d.enw.t, d.enb.t, d.views.data(), n_layers, d.onw.t, d.onb.t,
              tied ? nullptr : d.hw.t, d.hb.t};
    // "fam" is the prefix that the expected log messages of the refusal tests start with.
    d.params = {"fam", kHeads, activation, log_softmax, taps};
    return d;
}

// ---- plain reference ----

Vec lin(const Param& w, const Param& b, const Vec& x, int in, int out, int frames) {
    return block_ref::linear(w.v, &b.v, x, in, out, frames);
}

// Both forms are kept because the graphs differ in what they return: log-softmax scores when
// params ask for them, raw logits otherwise and in an argmax-only graph. Row t, for the token at
// position t, starts at t * kVocab.
struct RefOut {
    Vec logits_raw;  // [V, N]
    Vec scores;      // log-softmax of logits_raw
};

// The decoder over tokens at positions 0 .. N-1 (causal) and the encoder
// output enc [Dd, T_enc].
RefOut ref_decoder(const Decoder& d, const std::vector<int>& ids, const Vec& enc, int T_enc) {
    // Copies the host values of the parameters into the reference's own structure, so the
    // reference shares no tensor or graph with the code under test.
    attn_ref::Decoder m;
    m.d = kDd, m.heads = kHeads, m.ff = kFf, m.vocab = kVocab;
    m.relu = d.activation == ad::Activation::relu;
    m.tok = d.tok.v, m.pos = d.pos.v, m.enw = d.enw.v, m.enb = d.enb.v, m.onw = d.onw.v, m.onb = d.onb.v;
    // An empty hw is how attn_ref::decode recognises a tied head; it then multiplies by tok, which
    // has the same [d, vocab] shape.
    if (!d.tied) m.hw = d.hw.v;
    m.hb = d.hb.v;
    for (const LayerParams& L : d.layers) {
        // Also filled by position, in the member order of attn_ref::Layer, where every member is a
        // Vec and the compiler cannot catch a swap.
        m.layers.push_back({L.n1w.v,  L.n1b.v,  L.qw.v,  L.qb.v,  L.kw.v,  L.kb.v,  L.vw.v,  L.vb.v,   L.ow.v,
                            L.ob.v,   L.n2w.v,  L.n2b.v, L.cqw.v, L.cqb.v, L.ckw.v, L.ckb.v, L.cvw.v,  L.cvb.v,
                            L.cow.v,  L.cob.v,  L.n3w.v, L.n3b.v, L.upw.v, L.upb.v, L.downw.v, L.downb.v});
    }
    const attn_ref::Out out = attn_ref::decode(m, ids, enc, T_enc);
    return {out.logits_raw, out.scores};
}

// Returns the column within the row, not an index into values: for row 2 of width 12 it searches
// values 24 to 35 and subtracts 24. Among equal maxima the first one wins.
int argmax_of(const Vec& values, int row, int width) {
    const float* first = &values[(size_t)row * width];
    return (int)(std::max_element(first, first + width) - first);
}

// ---- graph helpers ----

void compute(ggml_context* ctx, ggml_cgraph* graph) {
    // The fatal assertions need a void function and leave only this helper, not the test that
    // called it. Callers that go on to use a graph's fields check the graph themselves first.
    ASSERT_NE(graph, nullptr);
    // ggml takes the work buffer for this call out of ctx, so a context needs room beyond its
    // tensors, and a graph that is computed repeatedly uses up more of it on every call.
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, graph, test_support::engine_threads()), GGML_STATUS_SUCCESS);
}

// The count is compared before the raw write, so a wrong input size fails the test and writes
// nothing. The element type is not checked: the caller has to pick the setter that matches the
// tensor.
void set_i32(ggml_tensor* t, const std::vector<int>& values) {
    ASSERT_EQ((size_t)ggml_nelements(t), values.size());
    for (size_t i = 0; i < values.size(); ++i) ((int32_t*)t->data)[i] = values[i];
}
// For the kv_idx inputs of the step graphs, whose elements are 64 bits wide. Writing them through
// set_i32 would pass the count check and still pack two indices into one element.
void set_i64(ggml_tensor* t, const std::vector<int>& values) {
    ASSERT_EQ((size_t)ggml_nelements(t), values.size());
    for (size_t i = 0; i < values.size(); ++i) ((int64_t*)t->data)[i] = values[i];
}
void set_f32(ggml_tensor* t, const Vec& values) {
    ASSERT_EQ((size_t)ggml_nelements(t), values.size());
    std::copy(values.begin(), values.end(), (float*)t->data);
}
// Used for the step graphs' masks. The two values they hold, 0 and negative infinity, convert to
// half precision exactly.
void set_f16(ggml_tensor* t, const Vec& values) {
    ASSERT_EQ((size_t)ggml_nelements(t), values.size());
    ggml_fp32_to_fp16_row(values.data(), (ggml_fp16_t*)t->data, (int64_t)values.size());
}

// Additive causal mask [n_past + n, n] with -1e9 after each query's position.
Vec causal_values(int n_past, int n) {
    // One row of n_past + n columns per query. For n_past = 2 and n = 2, query 0 sits at position
    // 2 and sees columns 0 to 2, query 1 sees all four, so only element 3 is -1e9.
    Vec m((size_t)(n_past + n) * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n_past + n; ++j) m[(size_t)i * (n_past + n) + j] = j <= n_past + i ? 0.0f : -1e9f;
    return m;
}

// Copies n values starting at first. There is no bounds check, so first + n must not exceed the
// size of v.
Vec slice(const Vec& v, size_t first, size_t n) { return Vec(v.begin() + first, v.begin() + first + n); }

// Gives each test a fresh CPU backend and the helpers that allocate, fill and step a cache. What
// passes from one decoder pass to the next lives in the KvCache alone: the helpers build a new
// graph in a new context on every call.
class AttnDecoderTest : public ::testing::Test {
protected:
    void SetUp() override { backend_ = test_support::cpu_backend(); }
    // Runs after the test body has returned, so caches that are locals of the body go out of scope
    // before the backend they were allocated on is freed.
    void TearDown() override { ggml_backend_free(backend_); }

    // The defaults give an F32 cache for a single sequence. The cross rows are sized by T_enc and
    // the self rows by n_ctx, and the builders refuse requests beyond either.
    void init(ad::KvCache& kv, int n_ctx, int T_enc, int n_layers, ggml_type type = GGML_TYPE_F32, int n_batch = 1) {
        ASSERT_TRUE(ad::kv_cache_init_batched(kv, backend_, n_ctx, T_enc, kDd, n_layers, n_batch, type, {"fam", true}));
    }

    // Fills the cross caches from enc [Dd, T_enc].
    void fill_cross(const Decoder& d, ad::KvCache& kv, const Vec& enc, int T_enc) {
        // A scratch context that goes away on return. The keys and values stay, because the graph
        // writes them into the tensors of kv, which were allocated on backend_.
        Graph g(8u << 20);
        const ad::DecoderGraph cross = ad::build_cross_kv_graph(g.ctx(), d.view, d.params, kv, T_enc);
        ASSERT_NE(cross.graph, nullptr);
        set_f32(cross.encoder_out, enc);
        compute(g.ctx(), cross.graph);
        // Set by hand once the compute has written the keys and values; building the graph alone
        // stores nothing in the cache.
        kv.cross_ready = true;
    }

    // One decoder pass of `ids` at n_past; returns the graph's logits.
    Vec pass(const Decoder& d, ad::KvCache& kv, const std::vector<int>& ids, int n_past, int T_enc, bool flash,
             bool argmax_only = false, int* argmax = nullptr) {
        // A new graph per pass; the earlier tokens are reached through kv. The caller tracks the
        // position: n_past says how many slots are already filled, and this helper does not
        // advance kv.n_past.
        Graph g(16u << 20);
        const int n = (int)ids.size();
        const ad::DecoderGraph dec =
            ad::build_decoder_graph_kv(g.ctx(), d.view, d.params, kv, n, n_past, T_enc, argmax_only, flash);
        EXPECT_NE(dec.graph, nullptr);
        // A fatal assertion cannot be used in a function that returns a value, so the failure is
        // recorded above and the empty result keeps the null graph from being used.
        if (dec.graph == nullptr) return {};
        std::vector<int> pos(n);
        // Positions carry on from the cached tokens: with n_past = 3, a single token gets position
        // 3, which selects its learned position embedding.
        for (int i = 0; i < n; ++i) pos[i] = n_past + i;
        set_i32(dec.token_ids, ids);
        set_i32(dec.pos_ids, pos);
        // A single token may attend to itself and to everything cached before it, so there is
        // nothing to mask and the builder creates no mask input.
        EXPECT_EQ(dec.causal_mask != nullptr, n >= 2);
        if (dec.causal_mask != nullptr) set_f32(dec.causal_mask, causal_values(n_past, n));
        compute(g.ctx(), dec.graph);
        // Leaves *argmax untouched when the graph has no argmax node. Callers start from -1, which
        // is no valid token, so a missing result cannot pass as a match.
        if (argmax != nullptr && dec.argmax != nullptr) *argmax = ((int32_t*)dec.argmax->data)[0];
        return Graph::read(dec.logits);
    }

    ggml_backend_t backend_ = nullptr;
};

// T_enc frames of kDd values, the layout of the encoder output that both fill_cross and the
// reference take.
std::vector<float> encoder_output(uint32_t seed, int T_enc) { return test_support::random_values((size_t)kDd * T_enc, seed, 1.0f); }

// ---- the decoder against the reference ----

TEST_F(AttnDecoderTest, PromptPassMatchesTheReference) {
    struct Case {
        const char* label;
        ad::Activation activation;
        bool flash;
        ggml_type kv_type;
        bool tied;
        bool log_softmax;
        // The bound depends on the path: kTol for explicit attention over an F32 cache, kF16Tol
        // for flash, and twice kF16Tol when the cache itself stores F16.
        float tol;
    };
    // Covers both activations on both attention paths, F16 caches, and the tied head. The tied
    // explicit case is the one that turns log-softmax off, so it is compared with the raw logits
    // instead of the scores.
    const Case cases[] = {
        {"relu, explicit", ad::Activation::relu, false, GGML_TYPE_F32, false, true, kTol},
        {"relu, flash", ad::Activation::relu, true, GGML_TYPE_F32, false, true, kF16Tol},
        {"silu, explicit", ad::Activation::silu, false, GGML_TYPE_F32, false, true, kTol},
        {"silu, flash", ad::Activation::silu, true, GGML_TYPE_F32, false, true, kF16Tol},
        {"silu, explicit, F16 cache", ad::Activation::silu, false, GGML_TYPE_F16, false, true, 2 * kF16Tol},
        {"relu, flash, F16 cache", ad::Activation::relu, true, GGML_TYPE_F16, false, true, 2 * kF16Tol},
        {"tied head, raw scores, explicit", ad::Activation::relu, false, GGML_TYPE_F32, true, false, kTol},
        {"tied head, log-softmax, flash", ad::Activation::silu, true, GGML_TYPE_F32, true, true, kF16Tol},
    };
    const std::vector<int> prompt = {3, 7, 1, 10};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Graph weights;
        const Decoder d = make_decoder(weights, 2, c.activation, c.tied, c.log_softmax, 10);
        const Vec enc = encoder_output(77, kTenc);
        ad::KvCache kv;
        init(kv, 8, kTenc, 2, c.kv_type);
        fill_cross(d, kv, enc, kTenc);
        const RefOut ref = ref_decoder(d, prompt, enc, kTenc);
        const Vec got = pass(d, kv, prompt, 0, kTenc, c.flash);
        expect_close(got, c.log_softmax ? ref.scores : ref.logits_raw, c.tol, "scores");
        // The cache holds the layer-1 cross keys of the encoder output.
        const Vec ck = backend_values(kv.cross_k);
        // Layers follow each other in cross_k, so layer 1 starts at value 16 * 5 = 80. The
        // expected keys are the plain projection of enc, with no norm applied to the encoder
        // output first. Checking layer 1 rather than 0 also checks the layer offset.
        expect_close(slice(ck, (size_t)kDd * kTenc, (size_t)kDd * kTenc),
                     lin(d.layers[1].ckw, d.layers[1].ckb, enc, kDd, kDd, kTenc), c.tol, "cross keys");
    }
}

// A tied head picks the same token whether its scores are raw logits or
// their log-softmax.
TEST_F(AttnDecoderTest, TiedHeadWithoutLogSoftmaxPicksTheSameToken) {
    const std::vector<int> prompt = {2, 5, 9};
    Vec scores[2];
    // Both rounds use seed 30 and therefore the same weights; only the log-softmax flag differs.
    for (int with_log_softmax = 0; with_log_softmax < 2; ++with_log_softmax) {
        Graph weights;
        const Decoder d = make_decoder(weights, 2, ad::Activation::silu, true, with_log_softmax == 1, 30);
        const Vec enc = encoder_output(5, kTenc);
        ad::KvCache kv;
        init(kv, 8, kTenc, 2);
        fill_cross(d, kv, enc, kTenc);
        scores[with_log_softmax] = pass(d, kv, prompt, 0, kTenc, false);
    }
    // Log-softmax subtracts one constant from a whole row, so the order within the row, and with
    // it the picked token, stays the same.
    for (int row = 0; row < 3; ++row) EXPECT_EQ(argmax_of(scores[0], row, kVocab), argmax_of(scores[1], row, kVocab));
    EXPECT_NE(scores[0], scores[1]);  // raw logits are not already normalised
}

TEST_F(AttnDecoderTest, OneTokenBuildsNoCausalMask) {
    Graph weights;
    const Decoder d = make_decoder(weights, 2, ad::Activation::relu, false, true, 11);
    const Vec enc = encoder_output(8, kTenc);
    for (bool flash : {false, true}) {
        ad::KvCache kv;
        init(kv, 8, kTenc, 2);
        fill_cross(d, kv, enc, kTenc);
        // This graph is built only to be inspected, both through the returned field and by tensor
        // name, and is never computed. The numbers come from pass below, which builds its own.
        Graph g(16u << 20);
        const ad::DecoderGraph one = ad::build_decoder_graph_kv(g.ctx(), d.view, d.params, kv, 1, 0, kTenc, false, flash);
        ASSERT_NE(one.graph, nullptr);
        EXPECT_EQ(one.causal_mask, nullptr);
        EXPECT_EQ(ggml_get_tensor(g.ctx(), "dec.causal_mask"), nullptr);
        expect_close(pass(d, kv, {4}, 0, kTenc, flash), ref_decoder(d, {4}, enc, kTenc).scores,
                     flash ? kF16Tol : kTol);
    }
}

TEST_F(AttnDecoderTest, ArgmaxOnlyUsesTheLastRow) {
    Graph weights;
    const Decoder d = make_decoder(weights, 2, ad::Activation::relu, false, true, 12);
    const Vec enc = encoder_output(9, kTenc);
    // A prompt whose first and last rows pick different tokens, so the row matters.
    std::vector<int> prompt;
    RefOut ref;
    // Tries (0, 5, 3), (1, 6, 4) and so on, wrapping at the vocabulary size, and stops at the
    // first match. Because the loop ends there, ref still holds the output for the chosen prompt
    // and is reused below.
    for (int first = 0; first < kVocab && prompt.empty(); ++first) {
        const std::vector<int> candidate = {first, (first + 5) % kVocab, (first + 3) % kVocab};
        ref = ref_decoder(d, candidate, enc, kTenc);
        if (argmax_of(ref.logits_raw, 0, kVocab) != argmax_of(ref.logits_raw, 2, kVocab)) prompt = candidate;
    }
    ASSERT_FALSE(prompt.empty());
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "explicit");
        ad::KvCache kv;
        init(kv, 8, kTenc, 2);
        fill_cross(d, kv, enc, kTenc);
        int token = -1;
        const Vec raw = pass(d, kv, prompt, 0, kTenc, flash, true, &token);
        // Row 2 is the last of the three tokens. The search above made sure that row 0 picks
        // another token, so reading the wrong end of the prompt would fail here.
        EXPECT_EQ(token, argmax_of(ref.logits_raw, 2, kVocab));
        expect_close(raw, ref.logits_raw, flash ? kF16Tol : kTol, "raw logits");  // no log-softmax
    }
}

// ---- cache consistency between the builders ----

TEST_F(AttnDecoderTest, PromptThenOneTokenPassesEqualsOneCausalPass) {
    const std::vector<int> tokens = {1, 8, 4, 11, 0, 6};
    const int P = 3;
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "explicit");
        Graph weights;
        const Decoder d = make_decoder(weights, 2, ad::Activation::silu, false, true, 13);
        const Vec enc = encoder_output(10, kTenc);
        // Two caches with the same cross contents: one takes the six tokens in a single causal
        // pass, the other takes three and then one at a time.
        ad::KvCache whole, stepwise;
        init(whole, 8, kTenc, 2);
        init(stepwise, 8, kTenc, 2);
        fill_cross(d, whole, enc, kTenc);
        fill_cross(d, stepwise, enc, kTenc);
        const Vec want = pass(d, whole, tokens, 0, kTenc, flash);
        Vec got = pass(d, stepwise, std::vector<int>(tokens.begin(), tokens.begin() + P), 0, kTenc, flash);
        for (int i = P; i < (int)tokens.size(); ++i) {
            // i is both the index of the token and the number of slots filled before it, so the
            // passes at 3, 4 and 5 append to the cache without gaps or overwrites.
            const Vec row = pass(d, stepwise, {tokens[i]}, i, kTenc, flash);
            got.insert(got.end(), row.begin(), row.end());
        }
        const float tol = flash ? kF16Tol : kTol;
        expect_close(got, want, tol, "scores");
        // Compares the whole tensors, slots 6 and 7 included. Neither run writes those, so they
        // match because a new cache starts zeroed.
        expect_close(backend_values(stepwise.self_k), backend_values(whole.self_k), tol, "self keys");
        expect_close(backend_values(stepwise.self_v), backend_values(whole.self_v), tol, "self values");
        // Ties the shared result to the reference; otherwise both ways of running could agree on
        // the same wrong scores.
        expect_close(want, ref_decoder(d, tokens, enc, kTenc).scores, tol, "reference");
    }
}

// The fixed-window step graph, built once and recomputed per position, gives
// the one-token decoder graph's argmax and logits at every position.
TEST_F(AttnDecoderTest, StepGraphFollowsThePerStepGraph) {
    struct Case {
        const char* label;
        bool flash;
        ggml_type kv_type;
    };
    const Case cases[] = {{"explicit", false, GGML_TYPE_F32},
                          {"flash", true, GGML_TYPE_F32},
                          {"flash, F16 cache", true, GGML_TYPE_F16}};
    const std::vector<int> prompt = {5, 2, 9};
    // The window is smaller than n_ctx, so the step graph works on the first 8 of 10 slots. The
    // prompt fills 0 to 2 and the loop covers positions 3 to 7.
    const int n_ctx = 10, window = 8, P = (int)prompt.size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Graph weights;
        const Decoder d = make_decoder(weights, 2, ad::Activation::relu, false, true, 14);
        const Vec enc = encoder_output(11, kTenc);
        ad::KvCache step_kv, pass_kv;
        init(step_kv, n_ctx, kTenc, 2, c.kv_type);
        init(pass_kv, n_ctx, kTenc, 2, c.kv_type);
        // The step graph handles one token at a time, so the prompt goes through the ordinary
        // decoder graph in both caches, which start the loop with equal contents.
        for (ad::KvCache* kv : {&step_kv, &pass_kv}) {
            fill_cross(d, *kv, enc, kTenc);
            pass(d, *kv, prompt, 0, kTenc, c.flash);
        }
        Graph g(16u << 20);
        const ad::StepGraph step = ad::build_step_graph(g.ctx(), d.view, d.params, step_kv, window, kTenc, c.flash);
        ASSERT_NE(step.graph, nullptr);
        EXPECT_EQ(step.n_kv, window);
        // The window has a fixed size, so slots not written yet have to be closed by the mask. It
        // starts with the prompt's slots open.
        Vec mask(window, -kInf);
        std::fill(mask.begin(), mask.begin() + P, 0.0f);
        int token = 7;
        for (int i = P; i < window; ++i) {
            SCOPED_TRACE(i);
            set_i32(step.token_id, {token});
            set_i32(step.pos_id, {i});
            // The slot the new key and value are written to. It equals the position here, since
            // the sequence starts at slot 0.
            set_i64(step.kv_idx, {i});
            // Opened before the compute, because the token also attends to itself. Slots are never
            // closed again, so the mask grows by one per step.
            mask[i] = 0.0f;
            set_f16(step.mask, mask);
            compute(g.ctx(), step.graph);
            int want_token = -1;
            // Argmax-only, so the reference pass returns raw logits, which is also what the step
            // graph's logits hold.
            const Vec want = pass(d, pass_kv, {token}, i, kTenc, c.flash, true, &want_token);
            const Vec got = Graph::read(step.logits);
            expect_close(got, want, c.kv_type == GGML_TYPE_F16 ? 2 * kF16Tol : kF16Tol, "logits");
            const int got_token = ((int32_t*)step.argmax->data)[0];
            EXPECT_EQ(got_token, want_token);
            // Feeds the picked token back in, so later steps run on the decoder's own output. Both
            // caches get the same token even if the comparison above failed.
            token = got_token;
        }
    }
}

// Two sequences of unequal T_enc in one batched cache: the batched cross-KV
// and step graphs give each sequence what its own single-sequence graphs give.
TEST_F(AttnDecoderTest, BatchedGraphsEqualPerSequenceGraphs) {
    const int B = 2, T_max = kTenc, n_ctx = 8, n_kv = 6;
    const int t_enc[B] = {kTenc, 3};
    const std::vector<int> feed[B] = {{1, 4, 9, 2}, {7, 0, 3, 11}};
    Graph weights;
    const Decoder d = make_decoder(weights, 2, ad::Activation::silu, false, true, 15);
    Vec enc[B];
    // Shorter sequences are padded with zero frames up to T_max. Sequence 1 has 3 frames: its 48
    // values go to 80 to 127, and 128 to 159 stay zero.
    Vec packed((size_t)kDd * T_max * B, 0.0f);
    for (int b = 0; b < B; ++b) {
        enc[b] = encoder_output(20 + b, t_enc[b]);
        std::copy(enc[b].begin(), enc[b].end(), packed.begin() + (size_t)b * kDd * T_max);
    }
    ad::KvCache batched;
    init(batched, n_ctx, T_max, 2, GGML_TYPE_F32, B);
    EXPECT_EQ(batched.n_batch, B);
    {
        Graph g(8u << 20);
        const ad::DecoderGraph cross = ad::build_cross_kv_graph_batched(g.ctx(), d.view, d.params, batched, T_max, B);
        ASSERT_NE(cross.graph, nullptr);
        set_f32(cross.encoder_out, packed);
        compute(g.ctx(), cross.graph);
    }
    ad::KvCache single[B];
    for (int b = 0; b < B; ++b) {
        // Sized to the sequence's own length, so the single runs contain no padding and need no
        // cross mask.
        init(single[b], n_ctx, t_enc[b], 2);
        fill_cross(d, single[b], enc[b], t_enc[b]);
    }
    // Sequence 1's cross rows of layer 1 hold its own keys.
    const Vec ck = backend_values(batched.cross_k);
    // Within a layer, the batched cache stores the sequences one after another, T_max frames
    // apart. Layer 1 of sequence 1 starts at (1 * 2 + 1) * 5 * 16 = 240, while in its own 3-frame
    // cache layer 1 starts at 48.
    expect_close(slice(ck, ((size_t)1 * B + 1) * T_max * kDd, (size_t)t_enc[1] * kDd),
                 slice(backend_values(single[1].cross_k), (size_t)t_enc[1] * kDd, (size_t)t_enc[1] * kDd), kTol,
                 "cross keys");

    Graph g(32u << 20);
    const ad::BatchStepGraph step =
        ad::build_step_graph_batched(g.ctx(), d.view, d.params, batched, n_kv, T_max, B, true);
    ASSERT_NE(step.graph, nullptr);
    EXPECT_EQ(step.B, B);
    Vec cross_mask((size_t)T_max * B, -kInf);
    // Closes the padding frames. Their input is zero, but the projection adds its bias, so their
    // keys are not zero and would take a share of the attention. For sequence 1, entries 5 to 7
    // are open and 8 and 9 closed.
    for (int b = 0; b < B; ++b) std::fill_n(cross_mask.begin() + (size_t)b * T_max, t_enc[b], 0.0f);
    set_f16(step.cross_mask, cross_mask);
    // Starts fully closed because there is no prompt pass here: the batched step graph fills the
    // self cache from slot 0 on.
    Vec self_mask((size_t)n_kv * B, -kInf);
    for (int i = 0; i < (int)feed[0].size(); ++i) {
        SCOPED_TRACE(i);
        // Opens slot i in each sequence's own row of n_kv entries: for i = 2 these are entries 2
        // and 8.
        for (int b = 0; b < B; ++b) self_mask[(size_t)b * n_kv + i] = 0.0f;
        set_f16(step.self_mask, self_mask);
        set_i32(step.token_ids, {feed[0][i], feed[1][i]});
        set_i32(step.pos_ids, {i, i});
        // One index per sequence, counted from the start of that sequence's own rows. The
        // sequences advance together, so both get i.
        set_i64(step.kv_idx, {i, i});
        compute(g.ctx(), step.graph);
        const Vec got = Graph::read(step.logits);
        for (int b = 0; b < B; ++b) {
            int want_token = -1;
            // Runs with the sequence's true frame count and on the flash path, like the batched
            // graph.
            const Vec want = pass(d, single[b], {feed[b][i]}, i, t_enc[b], true, true, &want_token);
            expect_close(slice(got, (size_t)b * kVocab, kVocab), want, kF16Tol, "sequence " + std::to_string(b));
            EXPECT_EQ(((int32_t*)step.argmax->data)[b], want_token) << "sequence " << b;
        }
    }
}

// ---- taps and depth ----

TEST_F(AttnDecoderTest, DeepDecodersDecodeWithLayersAbove63Untapped) {
    struct Case {
        const char* label;
        ad::Taps taps;
        std::vector<std::string> present, absent;
    };
    // Two layers more than can be tapped: the named outputs stop at layer 63, and layers 64 and 65
    // must still decode.
    const int n_layers = 66;
    // With sub-layer taps, layers 0 and 33 (66 / 2) are named but layer 1 is not, so a name can be
    // absent well below the limit. The two modes exclude each other's names.
    const Case cases[] = {
        {"sub-layer taps", ad::Taps::sub_layers,
         {"dec.layer.0.self_attn.out", "dec.layer.33.cross_attn.out", "dec.layer.33.ffn.out"},
         {"dec.layer.65.ffn.out", "dec.layer.1.ffn.out", "dec.block.0.out"}},
        {"layer outputs", ad::Taps::layer_outputs,
         {"dec.block.0.out", "dec.block.40.out", "dec.block.63.out"},
         {"dec.block.64.out", "dec.block.65.out", "dec.layer.0.ffn.out"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Graph weights;
        const Decoder d = make_decoder(weights, n_layers, ad::Activation::relu, false, true, 16, c.taps);
        const Vec enc = encoder_output(12, kTenc);
        ad::KvCache kv;
        init(kv, 4, kTenc, n_layers);
        fill_cross(d, kv, enc, kTenc);
        Graph g(64u << 20);
        const ad::DecoderGraph dec = ad::build_decoder_graph_kv(g.ctx(), d.view, d.params, kv, 2, 0, kTenc, false, false);
        ASSERT_NE(dec.graph, nullptr);
        for (const std::string& name : c.present) EXPECT_NE(ggml_get_tensor(g.ctx(), name.c_str()), nullptr) << name;
        for (const std::string& name : c.absent) EXPECT_EQ(ggml_get_tensor(g.ctx(), name.c_str()), nullptr) << name;
        // Unused entries of block_taps are null, so counting the non-null ones gives the number of
        // tapped layers.
        const int filled = (int)std::count_if(dec.block_taps.begin(), dec.block_taps.end(), [](auto* t) { return t; });
        EXPECT_EQ(filled, c.taps == ad::Taps::layer_outputs ? ad::kMaxTaps : 0);
        // The scores must match for the full depth, untapped layers included. The bound is fixed
        // at 1e-3 because rounding errors add up over 66 layers.
        expect_close(pass(d, kv, {3, 8}, 0, kTenc, false), ref_decoder(d, {3, 8}, enc, kTenc).scores, 1e-3f);
    }
}

// ---- refusals ----

TEST_F(AttnDecoderTest, BuildersRefuseWhatDoesNotFitTheCache) {
    Graph weights;
    const Decoder d = make_decoder(weights, 2, ad::Activation::relu, false, true, 17);
    Decoder deeper = make_decoder(weights, 3, ad::Activation::relu, false, true, 18);
    Decoder odd_heads = make_decoder(weights, 2, ad::Activation::relu, false, true, 19);
    // 16 is not divisible by 3. The params are changed after construction, which works because the
    // graphs here are built and never computed.
    odd_heads.params.n_heads = 3;
    ad::KvCache kv, batched, empty;
    init(kv, 8, kTenc, 2);
    init(batched, 8, kTenc, 2, GGML_TYPE_F32, 2);

    struct Case {
        const char* label;
        std::function<bool(ggml_context*)> builds;  // true when a graph came back
        const char* message;                        // null: accepted
    };
    // These factories return a closure that runs later, in the loop. The numbers are copied, since
    // the parameters are gone by then; models and caches are held by reference and have to outlive
    // the table.
    auto dec = [&](const Decoder& m, const ad::KvCache& c, int n_tokens, int n_past, int T_enc) {
        return [&, n_tokens, n_past, T_enc](ggml_context* ctx) {
            return ad::build_decoder_graph_kv(ctx, m.view, m.params, c, n_tokens, n_past, T_enc, true, false).graph !=
                   nullptr;
        };
    };
    auto step = [&](const ad::KvCache& c, int n_kv, int T_enc) {
        return [&, n_kv, T_enc](ggml_context* ctx) {
            return ad::build_step_graph(ctx, d.view, d.params, c, n_kv, T_enc, true).graph != nullptr;
        };
    };
    auto cross = [&](int T_enc) {
        return [&, T_enc](ggml_context* ctx) {
            return ad::build_cross_kv_graph(ctx, d.view, d.params, kv, T_enc).graph != nullptr;
        };
    };
    auto batched_step = [&](int n_kv, int T_enc, int B, bool flash) {
        return [&, n_kv, T_enc, B, flash](ggml_context* ctx) {
            return ad::build_step_graph_batched(ctx, d.view, d.params, batched, n_kv, T_enc, B, flash).graph != nullptr;
        };
    };
    auto batched_cross = [&](int T_enc, int B) {
        return [&, T_enc, B](ggml_context* ctx) {
            return ad::build_cross_kv_graph_batched(ctx, d.view, d.params, batched, T_enc, B).graph != nullptr;
        };
    };
    // The limits are tested on both sides. A prompt of 8 tokens fills n_ctx = 8 and is accepted;
    // the same prompt after 1 cached token needs 9 slots and is refused. "%p" stands for the
    // context address, which is known only once the case runs.
    const Case cases[] = {
        {"prompt filling n_ctx", dec(d, kv, 8, 0, kTenc), nullptr},
        {"prompt one past n_ctx", dec(d, kv, 8, 1, kTenc), "fam decoder_kv: n_kv=9 exceeds n_ctx=8"},
        {"decoder T_enc above the cross rows", dec(d, kv, 2, 0, kTenc + 1), "fam decoder_kv: T_enc=6 exceeds kv_cache.t_enc=5"},
        {"no tokens", dec(d, kv, 0, 0, kTenc), "fam decoder_kv: invalid arg (ctx=%p, n_tokens=0, T_enc=5)"},
        {"more layers than the cache", dec(deeper, kv, 1, 0, kTenc), "fam decoder_kv: 3 decoder layers do not fit the kv_cache's 2"},
        {"heads not dividing d_model", dec(odd_heads, kv, 1, 0, kTenc), "fam decoder_kv: d_model (16) not divisible by n_heads (3)"},
        {"empty cache", dec(d, empty, 1, 0, kTenc), "fam decoder_kv: kv_cache is not allocated"},
        {"window of n_ctx", step(kv, 8, kTenc), nullptr},
        {"window one past n_ctx", step(kv, 9, kTenc), "fam step: max_n_kv=9 exceeds kv_cache.n_ctx=8"},
        {"empty window", step(kv, 0, kTenc), "fam step: invalid arg (max_n_kv=0, T_enc=5)"},
        {"step T_enc above the cross rows", step(kv, 4, kTenc + 1), "fam step: T_enc=6 exceeds kv_cache.t_enc=5"},
        {"cross rows of the cache", cross(kTenc), nullptr},
        {"cross T_enc above the cross rows", cross(kTenc + 1), "fam cross_kv: T_enc=6 exceeds kv_cache.t_enc=5"},
        {"cross without frames", cross(0), "fam cross_kv: invalid arg (ctx=%p, T_enc=0)"},
        {"batched step without flash", batched_step(4, kTenc, 2, false), "fam step(batched): requires flash path"},
        {"batched step beyond the batch", batched_step(4, kTenc, 3, true),
         "fam step(batched): T_enc_max=5 x B=3 exceeds kv_cache t_enc=5 x n_batch=2"},
        {"batched step window one past n_ctx", batched_step(9, kTenc, 2, true),
         "fam step(batched): n_kv=9 exceeds kv_cache.n_ctx=8 or the 16 positions"},
        {"batched cross beyond the cross rows", batched_cross(kTenc + 1, 2),
         "fam cross_kv(batched): T_enc_max=6 x B=2 exceeds kv_cache t_enc=5 x n_batch=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Graph g(16u << 20);
        // Made anew for each case, so a message from an earlier case cannot satisfy this one.
        LogCapture log;
        const bool built = c.builds(g.ctx());
        EXPECT_EQ(built, c.message == nullptr);
        if (c.message == nullptr) {
            // An accepted build has to be silent, not merely succeed.
            EXPECT_TRUE(log.empty());
            continue;
        }
        std::string want = c.message;
        if (const size_t at = want.find("%p"); at != std::string::npos) {
            char text[32];
            // Formats the address with the same conversion as the message, because the text that
            // %p gives differs between platforms.
            std::snprintf(text, sizeof(text), "%p", static_cast<void*>(g.ctx()));
            want.replace(at, 2, text);
        }
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, want)) << (log.empty() ? "(no log)" : log.lines()[0].second);
    }
}

TEST_F(AttnDecoderTest, FullContextsAndGraphsAreRefusedBeforeAnyNode) {
    Graph weights;
    const Decoder d = make_decoder(weights, 2, ad::Activation::relu, false, true, 21);
    ad::KvCache kv;
    init(kv, 8, kTenc, 2);
    {
        // A context too small for the graph.
        ggml_init_params params = {64 * 1024, nullptr, true};
        ggml_context* small = ggml_init(params);
        LogCapture log;
        EXPECT_EQ(ad::build_decoder_graph_kv(small, d.view, d.params, kv, 2, 0, kTenc, false, false).graph, nullptr);
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "fam decoder_kv: ggml_new_graph_custom failed"));
        ggml_free(small);
    }
    {
        // More layers than the graph's nodes hold.
        Decoder deep = make_decoder(weights, 2, ad::Activation::relu, false, true, 22);
        // 200 copies of one layer's view. They are just tensor pointers, so no further weights are
        // needed. The vector has to stay alive while deep.view points at it.
        std::vector<ad::LayerView> many(200, deep.views[0]);
        deep.view.layers = many.data();
        deep.view.n_layers = 200;
        ad::KvCache deep_kv;
        // Allocated for 200 layers and exactly the requested window and frames, so the checks
        // against the cache pass and the node limit is what refuses the build.
        init(deep_kv, 2, 2, 200);
        Graph g(16u << 20);
        LogCapture log;
        EXPECT_EQ(ad::build_step_graph(g.ctx(), deep.view, deep.params, deep_kv, 2, 2, false).graph, nullptr);
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "fam step: 200 layers need more than the graph's 8192 nodes"));
    }
    // Cross attention outside the cache.
    Graph g(4u << 20);
    LogCapture log;
    ggml_tensor* x = g.random({kDd, 1}, 1).t;
    const auto& L = d.views[0];
    // Layer index 2 is one past the last of the cache's two layers; the other arguments fit. The
    // function returns null instead of a view outside the cross tensors.
    EXPECT_EQ(ad::mha_cross_cached(g.ctx(), x, kv, L.cross_q_w, L.cross_q_b, L.cross_o_w, L.cross_o_b, kHeads, kDd, 2,
                                   kTenc, false, "fam"),
              nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                        "fam cross_attn: invalid arg (Dd=16 Hd=2 layer=2 T_enc=5; kv_cache d_model=16 layers=2 T_enc=5)"));
}

// ---- the cache record ----

TEST_F(AttnDecoderTest, CacheTypesSizesAndInfoLine) {
    struct Case {
        const char* label;
        ggml_type type;
        int n_batch;
        // The name starts the log lines. The flag decides whether a refused type is followed by
        // the list of accepted ones, "(only F16/F32)".
        ad::CacheLabel label_of;
        bool ok;
        // Null means that no line may be logged: a batched allocation succeeds silently, while a
        // refused batched one still logs its error.
        const char* line;  // the one log line
    };
    // The size prints as 0.0 MB because the caches are tiny: in F32, two self tensors of 288
    // values and two cross tensors of 192 come to 3840 bytes.
    const Case cases[] = {
        {"F32", GGML_TYPE_F32, 1, {"canary", false}, true,
         "canary kv_cache: allocated 0.0 MB (f32) (self: 6 session x 3 layers, cross: 4 T_enc x 3 layers)"},
        {"F16", GGML_TYPE_F16, 1, {"cohere", true}, true,
         "cohere kv_cache: allocated 0.0 MB (f16) (self: 6 session x 3 layers, cross: 4 T_enc x 3 layers)"},
        {"batched F16", GGML_TYPE_F16, 3, {"canary", false}, true, nullptr},
        {"Q8_0 without the list", GGML_TYPE_Q8_0, 1, {"canary", false}, false, "canary kv_cache: unsupported kv_type=8"},
        {"BF16 with the list", GGML_TYPE_BF16, 1, {"cohere", true}, false,
         "cohere kv_cache: unsupported kv_type=30 (only F16/F32)"},
        {"batched Q4_0", GGML_TYPE_Q4_0, 2, {"canary", false}, false, "canary kv_cache(batched): unsupported kv_type"},
    };
    const int n_ctx = 6, T_enc = 4, n_layers = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ad::KvCache kv;
        LogCapture log;
        EXPECT_EQ(ad::kv_cache_init_batched(kv, backend_, n_ctx, T_enc, kDd, n_layers, c.n_batch, c.type, c.label_of),
                  c.ok);
        if (c.line == nullptr) {
            EXPECT_TRUE(log.empty());
        } else {
            // Fatal, because the checks below index the first line.
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.lines()[0].second, c.line);
            EXPECT_EQ(log.lines()[0].first, c.ok ? TRANSCRIBE_LOG_INFO : TRANSCRIBE_LOG_ERROR);
        }
        if (!c.ok) {
            EXPECT_EQ(kv.ctx, nullptr);
            EXPECT_EQ(kv.self_k, nullptr);
            continue;
        }
        // Elements per tensor: 3 * 16 * 6 = 288 for self and 3 * 16 * 4 = 192 for cross. The batch
        // of 3 triples both.
        const int64_t self = (int64_t)n_layers * kDd * n_ctx * c.n_batch, crossed = (int64_t)n_layers * kDd * T_enc * c.n_batch;
        for (const ggml_tensor* t : {kv.self_k, kv.self_v}) EXPECT_EQ(ggml_nelements(t), self);
        for (const ggml_tensor* t : {kv.cross_k, kv.cross_v}) EXPECT_EQ(ggml_nelements(t), crossed);
        EXPECT_STREQ(ggml_get_name(kv.self_k), "kv_self_k");
        EXPECT_STREQ(ggml_get_name(kv.cross_v), "kv_cross_v");
        EXPECT_EQ(kv.self_k->type, c.type);
        EXPECT_EQ(kv.n_batch, c.n_batch);
        EXPECT_EQ(kv.n_ctx, n_ctx);
        EXPECT_EQ(kv.t_enc, T_enc);
        EXPECT_EQ(kv.n_past, 0);
        EXPECT_FALSE(kv.cross_ready);
        for (float value : backend_values(kv.self_v)) ASSERT_EQ(value, 0.0f);
        // Moved away from their initial values so that the checks after free() can tell a reset
        // from a field that was never touched.
        kv.n_past = 3;
        kv.cross_ready = true;
        kv.free();
        EXPECT_EQ(kv.buf, nullptr);
        EXPECT_EQ(kv.self_k, nullptr);
        EXPECT_EQ(kv.n_past, 0);
        // Back to one sequence, not zero. The batched case, with 3, is the one that shows the
        // reset.
        EXPECT_EQ(kv.n_batch, 1);
        EXPECT_FALSE(kv.cross_ready);
    }
}

TEST_F(AttnDecoderTest, CacheRefusesSizesThatDoNotFit) {
    struct Case {
        const char* label;
        ggml_backend_t backend;
        int n_ctx, T_enc, d_model, n_layers;
    };
    // The last case multiplies three factors of 2^30 to 2^90, beyond 64 bits, so the size has to
    // be checked before it is computed; a wrapped product could look small enough to allocate.
    const Case cases[] = {
        {"no backend", nullptr, 4, 4, 16, 2},
        {"zero n_ctx", backend_, 0, 4, 16, 2},
        {"negative T_enc", backend_, 4, -1, 16, 2},
        {"overflowing size", backend_, 1 << 30, 4, 1 << 30, 1 << 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ad::KvCache kv;
        init(kv, 4, 4, 2);  // a previous cache is freed even when the new one is refused
        // Created after init, whose successful allocation logs a line of its own; captured
        // earlier, that line would break the count of one below.
        LogCapture log;
        EXPECT_FALSE(ad::kv_cache_init(kv, c.backend, c.n_ctx, c.T_enc, c.d_model, c.n_layers, GGML_TYPE_F32, {"fam", true}));
        EXPECT_EQ(kv.ctx, nullptr);
        ASSERT_EQ(log.lines().size(), 1u);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The argument values inside the parentheses are left unchecked.
        EXPECT_EQ(log.lines()[0].second.rfind("fam kv_cache: invalid arguments (", 0), 0u) << log.lines()[0].second;
    }
}

}  // namespace
