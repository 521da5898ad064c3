// The whisper graphs of a tiny model (d 16, 2 heads, 1 encoder and 2
// decoder layers, 8 mels) against a plain C++ reference, the equivalences
// between the decoders (uncached, cached, step) and their mask inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/blocks/graph_harness.h"
#include "ggml-cpu.h"
#include "models/whisper/whisper.h"
#include "support/engine_threads.h"
#include "support/log_capture.h"
#include "support/whisper_fixture.h"
#include "transcribe.h"

namespace {

using block_test::expect_close;
using block_test::Graph;
using test_support::LogCapture;
using test_support::WhisperShape;
using transcribe::whisper::WhisperKvCache;
using transcribe::whisper::WhisperModel;
namespace wh = transcribe::whisper;
using Vec = std::vector<float>;

// Value for hidden keys in the F32 masks. It is added to an attention score before the softmax,
// where exp of something about 1e9 below the row's maximum underflows to zero, so a hidden key
// gets no weight.
constexpr float kHidden = -1e9f;

// ---- reference (row-major host arrays, ggml element order) ----

Vec host(const ggml_tensor* t) {
    // Reads through the backend call rather than t->data, so it also works for weights that live
    // in a backend buffer. The copy length is the tensor's own byte count, which equals the size
    // of v only for F32; hence the type check.
    Vec v(size_t(ggml_nelements(t)));
    EXPECT_EQ(t->type, GGML_TYPE_F32);
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

// x [n][d_in] -> W x + b per row, W stored [d_in, d_out] (row o at o * d_in).
Vec linear(const Vec& x, int n, int d_in, const ggml_tensor* w, const ggml_tensor* b) {
    const Vec W = host(w);
    // ggml puts the fastest-varying dimension in ne[0], so a weight with ne = {d_in, d_out} lies
    // row by row. With d_in 16, output 2 and input 3 meet at index 2 * 16 + 3 = 35.
    const int d_out = int(w->ne[1]);
    // A null bias counts as zeros. The key projections and the final projection onto the
    // vocabulary rely on this.
    const Vec B = b != nullptr ? host(b) : Vec(size_t(d_out), 0.0f);
    Vec y(size_t(n) * d_out);
    for (int t = 0; t < n; ++t) {
        for (int o = 0; o < d_out; ++o) {
            // Sums run in double and are rounded once at the end, so the reference adds little
            // rounding error of its own to the comparison.
            double s = B[size_t(o)];
            for (int i = 0; i < d_in; ++i) s += double(W[size_t(o) * d_in + i]) * x[size_t(t) * d_in + i];
            y[size_t(t) * d_out + o] = float(s);
        }
    }
    return y;
}

Vec layer_norm(const Vec& x, int n, int d, const ggml_tensor* w, const ggml_tensor* b) {
    const Vec W = host(w), B = host(b);
    Vec y(x.size());
    for (int t = 0; t < n; ++t) {
        double mean = 0, var = 0;
        for (int i = 0; i < d; ++i) mean += x[size_t(t) * d + i];
        mean /= d;
        for (int i = 0; i < d; ++i) var += std::pow(x[size_t(t) * d + i] - mean, 2);
        // Population variance: the divisor is d, not d - 1. The epsilon belongs inside the square
        // root, as in ggml_norm; moving it outside would shift rows of small variance.
        var /= d;
        for (int i = 0; i < d; ++i) {
            y[size_t(t) * d + i] = float((x[size_t(t) * d + i] - mean) / std::sqrt(var + 1e-5) * W[size_t(i)] + B[size_t(i)]);
        }
    }
    return y;
}

// The exact GELU through erf, not the tanh approximation. The two differ by enough to matter in a
// numeric comparison.
float gelu(float x) { return float(0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)))); }

// Softmax attention of q [n_q][d] over k, v [n_k][d]; `visible(i, j)` says
// whether query i sees key j.
template <typename Visible>
Vec attention(const Vec& q, const Vec& k, const Vec& v, int n_q, int n_k, int d, int heads, Visible visible) {
    // Each head owns a contiguous slice of the columns. With d 16 and 2 heads hd is 8, so head 0
    // reads and writes columns 0..7 and head 1 columns 8..15. d must be divisible by heads, or
    // trailing columns stay zero.
    const int hd = d / heads;
    Vec out(size_t(n_q) * d, 0.0f);
    for (int h = 0; h < heads; ++h) {
        for (int i = 0; i < n_q; ++i) {
            // Scores start at minus infinity and hidden keys keep that value, which the later
            // loops use as the sign to leave them out.
            std::vector<double> s(size_t(n_k), -std::numeric_limits<double>::infinity());
            double m = -std::numeric_limits<double>::infinity();
            for (int j = 0; j < n_k; ++j) {
                if (!visible(i, j)) continue;
                double dot = 0;
                for (int c = 0; c < hd; ++c) dot += double(q[size_t(i) * d + h * hd + c]) * k[size_t(j) * d + h * hd + c];
                s[size_t(j)] = dot / std::sqrt(double(hd));
                // The maximum is subtracted before exp, so the largest term is exp(0) = 1. That
                // rules out overflow and keeps z at 1 or more, provided each query sees at least
                // one key; with none, the output row stays zero because every key is skipped.
                m = std::max(m, s[size_t(j)]);
            }
            double z = 0;
            for (int j = 0; j < n_k; ++j) z += std::isinf(s[size_t(j)]) ? 0.0 : std::exp(s[size_t(j)] - m);
            for (int j = 0; j < n_k; ++j) {
                if (std::isinf(s[size_t(j)])) continue;
                const double p = std::exp(s[size_t(j)] - m) / z;
                for (int c = 0; c < hd; ++c) out[size_t(i) * d + h * hd + c] += float(p * v[size_t(j) * d + h * hd + c]);
            }
        }
    }
    return out;
}

// Takes a by value and returns the changed copy, so a caller's residual input survives unless it
// assigns the result back. b must have at least as many elements as a.
Vec add(Vec a, const Vec& b) {
    for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
    return a;
}

Vec ffn(const Vec& h, int n, int d, int f, const ggml_tensor* w1, const ggml_tensor* b1, const ggml_tensor* w2,
        const ggml_tensor* b2) {
    // Expects h already normalised and returns only the branch; the callers do the normalisation
    // and the residual addition.
    Vec u = linear(h, n, d, w1, b1);
    for (float& x : u) x = gelu(x);
    return linear(u, n, f, w2, b2);
}

// Convolution over frames of x [n][c_in] with kernel [3, c_in, c_out], one
// zero frame each side, plus bias, GELU.
Vec conv_gelu(const Vec& x, int n, int c_in, const ggml_tensor* w, const ggml_tensor* b, int stride) {
    const Vec W = host(w), B = host(b);
    const int c_out = int(w->ne[2]);
    // Two padding frames and a kernel of 3. For n = 40, stride 1 gives 39 / 1 + 1 = 40 frames and
    // stride 2 gives 39 / 2 + 1 = 20, with the division rounding down.
    const int n_out = (n + 2 - 3) / stride + 1;
    Vec y(size_t(n_out) * c_out);
    for (int t = 0; t < n_out; ++t) {
        for (int o = 0; o < c_out; ++o) {
            double s = B[size_t(o)];
            for (int k = 0; k < 3; ++k) {
                // Kernel tap k = 1 sits on frame t * stride, with one neighbour each side. At t =
                // 0, k = 0 the source is -1, a zero padding frame that adds nothing and is
                // skipped.
                const int src = t * stride + k - 1;
                if (src < 0 || src >= n) continue;
                // The kernel tap varies fastest, then the input channel, then the output channel.
                // With c_in 8, tap 2 of input 1 for output 1 is at (8 + 1) * 3 + 2 = 29.
                for (int i = 0; i < c_in; ++i) s += double(W[(size_t(o) * c_in + i) * 3 + k]) * x[size_t(src) * c_in + i];
            }
            y[size_t(t) * c_out + o] = gelu(float(s));
        }
    }
    return y;
}

// Reference values at the points the encoder graph exposes, all frame-major. conv1 has one row per
// mel frame; the others have half as many, since the second convolution has stride 2.
struct EncoderRef {
    Vec conv1, conv2, embed, block0, final;
};

EncoderRef encoder_ref(const WhisperModel& m, const Vec& mel, int n) {
    const auto& w = m.weights;
    const auto& h = m.hparams;
    // T matches the second convolution's output only for even n: 40 frames give 20 both ways,
    // while 41 would give 21 convolution rows against T = 20.
    const int d = h.enc_d_model, M = h.num_mel_bins, T = n / 2;
    EncoderRef r;
    r.conv1 = conv_gelu(mel, n, M, w.conv0_w, w.conv0_b, 1);
    r.conv2 = conv_gelu(r.conv1, n, d, w.conv1_w, w.conv1_b, 2);
    const Vec pos = host(w.enc_pos_emb);
    // A shorter window takes the first T rows of the positional table, without interpolation or an
    // offset.
    r.embed = add(r.conv2, Vec(pos.begin(), pos.begin() + size_t(T) * d));
    Vec x = r.embed;
    for (size_t i = 0; i < w.enc_blocks.size(); ++i) {
        const auto& b = w.enc_blocks[i];
        const Vec a = layer_norm(x, T, d, b.norm_attn_w, b.norm_attn_b);
        // All three projections read the same normalised input. The key projection has no bias,
        // which is why it passes nullptr.
        const Vec q = linear(a, T, d, b.q_w, b.q_b), k = linear(a, T, d, b.k_w, nullptr), v = linear(a, T, d, b.v_w, b.v_b);
        // The encoder attends in both directions, so every frame sees every other. The result is
        // added to the unnormalised x (pre-norm residual).
        x = add(x, linear(attention(q, k, v, T, T, d, h.enc_n_heads, [](int, int) { return true; }), T, d, b.out_w,
                          b.out_b));
        x = add(x, ffn(layer_norm(x, T, d, b.norm_ffn_w, b.norm_ffn_b), T, d, h.enc_ffn_dim, b.fc1_w, b.fc1_b,
                       b.fc2_w, b.fc2_b));
        // Taken after both residual additions, so it compares with the whole first block and not
        // with its attention half.
        if (i == 0) r.block0 = x;
    }
    r.final = layer_norm(x, T, d, w.enc_final_norm_w, w.enc_final_norm_b);
    return r;
}

// Raw logits [L][V] of tokens at positions 0 .. L - 1 over the encoder output.
Vec decoder_ref(const WhisperModel& m, const std::vector<int32_t>& tokens, const Vec& enc, int T_enc) {
    const auto& w = m.weights;
    const auto& h = m.hparams;
    const int d = h.dec_d_model, L = int(tokens.size());
    const Vec E = host(w.token_embd), P = host(w.dec_pos_emb);
    Vec x(size_t(L) * d);
    for (int t = 0; t < L; ++t) {
        for (int c = 0; c < d; ++c) {
            // Token ids index rows of the embedding table directly and must be below the
            // vocabulary size. Row t of the positional table is added, so this reference can only
            // start a sequence at position 0.
            x[size_t(t) * d + c] = E[size_t(tokens[size_t(t)]) * d + c] + P[size_t(t) * d + c];
        }
    }
    for (const auto& b : w.dec_blocks) {
        Vec a = layer_norm(x, L, d, b.norm_self_w, b.norm_self_b);
        Vec q = linear(a, L, d, b.self_q_w, b.self_q_b), k = linear(a, L, d, b.self_k_w, nullptr),
            v = linear(a, L, d, b.self_v_w, b.self_v_b);
        // Self-attention is causal: position i sees keys 0..i. Row i of the result therefore does
        // not depend on later tokens, which lets one full run serve as the reference for
        // token-by-token decoding.
        x = add(x, linear(attention(q, k, v, L, L, d, h.dec_n_heads, [](int i, int j) { return j <= i; }), L, d,
                          b.self_out_w, b.self_out_b));
        a = layer_norm(x, L, d, b.norm_cross_w, b.norm_cross_b);
        q = linear(a, L, d, b.cross_q_w, b.cross_q_b);
        // Cross keys and values depend on the encoder output and the block's weights alone, not on
        // x. That is what makes it valid for the cached decoder to compute them once per window.
        k = linear(enc, T_enc, d, b.cross_k_w, nullptr);
        v = linear(enc, T_enc, d, b.cross_v_w, b.cross_v_b);
        x = add(x, linear(attention(q, k, v, L, T_enc, d, h.dec_n_heads, [](int, int) { return true; }), L, d,
                          b.cross_out_w, b.cross_out_b));
        x = add(x, ffn(layer_norm(x, L, d, b.norm_ffn_w, b.norm_ffn_b), L, d, h.dec_ffn_dim, b.fc1_w, b.fc1_b,
                       b.fc2_w, b.fc2_b));
    }
    x = layer_norm(x, L, d, w.dec_final_norm_w, w.dec_final_norm_b);
    // The token embedding doubles as the output projection. Its ne[1] is the vocabulary size, so
    // linear returns one score per token id.
    return linear(x, L, d, w.token_embd, nullptr);
}

Vec log_softmax_rows(Vec x, int rows, int n) {
    for (int r = 0; r < rows; ++r) {
        float* row = x.data() + size_t(r) * n;
        double m = row[0];
        for (int i = 1; i < n; ++i) m = std::max<double>(m, row[i]);
        double z = 0;
        // z must be complete before the row is overwritten below, as the update is in place. For a
        // row {1, 1}, m is 1 and z is 2, so both entries become 1 - 1 - ln 2, about -0.693.
        for (int i = 0; i < n; ++i) z += std::exp(row[i] - m);
        for (int i = 0; i < n; ++i) row[i] = float(row[i] - m - std::log(z));
    }
    return x;
}

Vec slice_rows(const Vec& x, int first, int count, int width) {
    return Vec(x.begin() + size_t(first) * width, x.begin() + size_t(first + count) * width);
}

// ---- fixture ----

class WhisperGraph : public ::testing::Test {
protected:
    // One model is written and loaded for the whole suite and shared by its tests. A failed ASSERT
    // returns from this function and leaves model_ null.
    static void SetUpTestSuite() {
        WhisperShape shape;
        const std::string path = test_support::write_whisper_model(test_support::temp_path("graph.gguf"), shape, 11);
        transcribe_model* loaded = nullptr;
        ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &loaded), TRANSCRIBE_OK);
        model_ = static_cast<WhisperModel*>(loaded);
    }
    static void TearDownTestSuite() {
        transcribe_model_free(model_);
        model_ = nullptr;
    }
    static const WhisperModel& model() { return *model_; }
    // The encoder width, also used by the tests to size the decoder caches, so the fixture needs
    // equal encoder and decoder widths.
    static int d() { return model_->hparams.enc_d_model; }
    static int vocab() { return model_->hparams.vocab_size; }

    // n frames of 8 bins, frame-major. The 8 must equal num_mel_bins of the fixture, because
    // encoder_ref takes its row width from there.
    static Vec mel_of(int n, uint32_t seed) { return test_support::random_values(size_t(n) * 8, seed, 1.0f); }

    // Computes a builder's graph made in g's context (tensor data in the context).
    static void compute(Graph& g, ggml_cgraph* graph) {
        ASSERT_NE(graph, nullptr);
        // The work buffer is allocated from the graph's own context at each call, so the context
        // needs room beyond its tensors, and more of it when one graph is computed repeatedly. A
        // failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(ggml_graph_compute_with_ctx(g.ctx(), graph, test_support::engine_threads()), GGML_STATUS_SUCCESS);
    }

    static void set(ggml_tensor* t, const Vec& v) {
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(size_t(ggml_nelements(t)), v.size());
        ASSERT_EQ(t->type, GGML_TYPE_F32);
        // Writes straight through t->data, so the tensor must already have host memory. That holds
        // for contexts that carry tensor data, not for those opened with no_alloc.
        std::copy(v.begin(), v.end(), static_cast<float*>(t->data));
    }
    static void set_ids(ggml_tensor* t, const std::vector<int32_t>& ids) {
        ASSERT_NE(t, nullptr);
        // The caller must pass as many ids as the tensor holds, and the tensor must be I32.
        std::copy(ids.begin(), ids.end(), static_cast<int32_t*>(t->data));
    }
    // Query i (at position n_past + i) sees keys 0 .. n_past + i.
    static Vec causal(int rows, int n_tokens, int n_past) {
        // rows counts key rows including padding, so the mask hides unused cache rows as well as
        // future tokens. With rows 64, n_tokens 2 and n_past 31, query 0 sees keys 0..31, query 1
        // sees 0..32, and 33..63 are hidden from both.
        Vec m(size_t(rows) * n_tokens);
        for (int i = 0; i < n_tokens; ++i) {
            for (int j = 0; j < rows; ++j) m[size_t(i) * rows + j] = j <= n_past + i ? 0.0f : kHidden;
        }
        return m;
    }
    // The same row for each query: real encoder frames are open and the cache's padding rows are
    // hidden. With rows 256 and T_enc 20, keys 20..255 get no weight.
    static Vec cross(int rows, int n_tokens, int T_enc) {
        Vec m(size_t(rows) * n_tokens);
        for (int i = 0; i < n_tokens; ++i) {
            for (int j = 0; j < rows; ++j) m[size_t(i) * rows + j] = j < T_enc ? 0.0f : kHidden;
        }
        return m;
    }

    // The encoder output as the cross graph reads it: a tensor in a backend buffer.
    static void fill_cross(WhisperKvCache& cache, const Vec& enc, int T_enc, ggml_backend_t cpu) {
        wh::WhisperEncOut out;
        ASSERT_TRUE(wh::enc_out_init(out, cpu, d(), T_enc));
        ggml_backend_tensor_set(out.tensor, enc.data(), 0, enc.size() * sizeof(float));
        Graph g(32u << 20);
        // The graph's results land in the cache, so it has to be computed before the first decoder
        // graph that reads the cache. Nothing is returned; the filled cache is the outcome.
        const auto graph = wh::build_cross_kv_graph(g.ctx(), model(), cache, out.tensor, T_enc);
        compute(g, graph.graph);
        EXPECT_EQ(graph.encoder_out->ne[1], T_enc);
    }

    // Raw logits of tokens at n_past .. through the cached decoder.
    static Vec cached(WhisperKvCache& cache, const std::vector<int32_t>& tokens, int n_past, int T_enc, int pad,
                      bool flash, bool raw) {
        // Each call builds a new graph, so the only state carried from one call to the next is in
        // the cache. n_past must therefore be the number of tokens already decoded into that
        // cache.
        Graph g(64u << 20);
        const int n = int(tokens.size());
        auto graph = wh::build_decoder_graph_kv(g.ctx(), model(), cache, n, n_past, T_enc, pad, flash, raw);
        // EXPECT with an explicit return, because the fatal ASSERT macros cannot be used in a
        // function that returns a value.
        EXPECT_NE(graph.graph, nullptr);
        if (graph.graph == nullptr) return {};
        set_ids(graph.token_ids, tokens);
        std::vector<int32_t> pos(static_cast<size_t>(n), 0);
        // Positions continue from the cached tokens: three new tokens after n_past 5 get 5, 6 and
        // 7.
        for (int i = 0; i < n; ++i) pos[size_t(i)] = n_past + i;
        set_ids(graph.pos_ids, pos);
        // The builder leaves out a mask that would hide nothing, so both are optional. The row
        // count is read from the tensor, since the builder rounds it up by pad or to the cache's
        // size.
        if (graph.causal_mask != nullptr) set(graph.causal_mask, causal(int(graph.causal_mask->ne[0]), n, n_past));
        if (graph.cross_mask != nullptr) set(graph.cross_mask, cross(int(graph.cross_mask->ne[0]), n, T_enc));
        compute(g, graph.graph);
        return Graph::read(graph.logits);
    }

    static inline WhisperModel* model_ = nullptr;
};

TEST_F(WhisperGraph, EncoderTapsMatchTheReference) {
    struct Case {
        int n;
        bool flash;
    };
    // 40 frames compare both attention forms; 3000 frames fill the positional table completely,
    // which gives 1500 encoder positions.
    for (const Case c : {Case{40, false}, Case{40, true}, Case{3000, true}}) {
        const Vec mel = mel_of(c.n, 21);
        const EncoderRef ref = encoder_ref(model(), mel, c.n);
        Graph g(256u << 20);
        const auto enc = wh::build_encoder_graph(g.ctx(), model().weights, model().hparams, c.n, c.flash);
        ASSERT_NE(enc.graph, nullptr);
        EXPECT_STREQ(ggml_get_name(enc.mel_in), "enc.mel.in");
        set(enc.mel_in, mel);
        // The taps stay in the graph so dumps can read them.
        for (ggml_tensor* t : {enc.conv1_out, enc.conv2_out, enc.embed_out, enc.first_block, enc.final_norm}) {
            // Expanding must come before the computation. A tap that is already a node is not
            // added twice, so this is harmless for those on the path to the output.
            ggml_build_forward_expand(enc.graph, t);
        }
        compute(g, enc.graph);
        const std::string label = std::to_string(c.n) + (c.flash ? " flash" : " explicit");
        // The flash setting affects attention only. The convolutions and the embedding sum come
        // before the first block, so they are held to kTol in both forms.
        const float tol = c.flash ? block_test::kF16Tol : block_test::kTol;
        EXPECT_STREQ(ggml_get_name(enc.conv1_out), "enc.conv1.out");
        expect_close(Graph::read(enc.conv1_out), ref.conv1, block_test::kTol, label + " conv1");
        expect_close(Graph::read(enc.conv2_out), ref.conv2, block_test::kTol, label + " conv2");
        expect_close(Graph::read(enc.embed_out), ref.embed, block_test::kTol, label + " embed");
        EXPECT_STREQ(ggml_get_name(enc.first_block), "enc.block.0.out");
        expect_close(Graph::read(enc.first_block), ref.block0, tol, label + " block 0");
        EXPECT_STREQ(ggml_get_name(enc.output), "enc.final");
        expect_close(Graph::read(enc.output), ref.final, tol, label + " final");
    }
}

TEST_F(WhisperGraph, EncoderFrameCounts) {
    struct Case {
        int n;
        bool built;
        int64_t pos_rows;
        bool whole_table;
        const char* message;
    };
    // Cases around the limit of 1500 positions: 3000 / 2 meets it exactly, 3002 / 2 = 1501 is one
    // too many, and 3001 is odd and must be refused for that reason rather than for its length.
    const Case cases[] = {
        {3000, true, 1500, true, nullptr},
        {2998, true, 1499, false, nullptr},
        {3001, false, 0, false,
         "whisper encoder: n_mel_frames=3001 must be even (stride-2 conv2 would produce fractional T_enc)"},
        {3002, false, 0, false, "whisper encoder: T_enc=1501 exceeds max_source_positions=1500"},
        {0, false, 0, false, nullptr},
    };
    for (const Case& c : cases) {
        LogCapture log;
        // no_alloc is true: only tensor metadata is created, so shapes can be checked without
        // memory for the data.
        ggml_init_params params{8u << 20, nullptr, true};
        ggml_context* ctx = ggml_init(params);
        const auto enc = wh::build_encoder_graph(ctx, model().weights, model().hparams, c.n, true);
        EXPECT_EQ(enc.graph != nullptr, c.built) << c.n;
        if (c.built) {
            EXPECT_EQ(enc.pos_emb->ne[1], c.pos_rows) << c.n;
            // With the full window the graph uses the weight tensor itself. At 2998 frames it
            // needs just 1499 rows, so pos_emb must be a different tensor.
            EXPECT_EQ(enc.pos_emb == model().weights.enc_pos_emb, c.whole_table) << c.n;
            EXPECT_EQ(enc.output->ne[1], c.n / 2) << c.n;
        } else {
            EXPECT_FALSE(log.empty()) << c.n;
            if (c.message != nullptr) {
                EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << c.n;
            }
        }
        ggml_free(ctx);
    }
}

TEST_F(WhisperGraph, EncoderRunnerKeepsItsOutput) {
    transcribe_session* s = nullptr;
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    params.n_threads = test_support::engine_threads();
    ASSERT_EQ(transcribe_session_init(model_, &params, &s), TRANSCRIBE_OK);
    auto& session = *static_cast<wh::WhisperSession*>(s);
    struct Window {
        int n;
        uint32_t seed;
    };
    const ggml_tensor* previous = nullptr;
    // The second window has the length of the first but other values, so an output left over from
    // the first run would fail the comparison. The third changes the length.
    for (const Window w : {Window{40, 1}, Window{40, 2}, Window{60, 3}}) {
        // Frame-major mel, as the runner takes it.
        const Vec mel = mel_of(w.n, w.seed);
        int t_enc = 0;
        ASSERT_EQ(wh::run_whisper_encoder_on_window(session, model(), mel.data(), 8, w.n, true, t_enc), TRANSCRIBE_OK);
        EXPECT_EQ(t_enc, w.n / 2);
        EXPECT_EQ(session.last_t_enc, w.n / 2);
        EXPECT_EQ(session.enc_out.n_frames, w.n / 2);
        expect_close(host(session.enc_out.tensor), encoder_ref(model(), mel, w.n).final, block_test::kF16Tol,
                     "window " + std::to_string(w.n));
        // Recreated only when the window length changes.
        if (previous != nullptr) {
            // Pointer identity shows reuse: the second 40-frame window must keep the tensor, and
            // the 60-frame one must get a new one.
            EXPECT_EQ(session.enc_out.tensor == previous, w.n == 40) << w.n;
        }
        previous = session.enc_out.tensor;
    }
    // Checked before the odd window below, so the count covers just the three successful runs.
    EXPECT_EQ(session.perf[wh::PERF_ENC_COMPUTE].count, 3);
    LogCapture log;
    int t_enc = 0;
    const Vec odd = mel_of(41, 4);
    EXPECT_EQ(wh::run_whisper_encoder_on_window(session, model(), odd.data(), 8, 41, false, t_enc),
              TRANSCRIBE_ERR_GGUF_LOAD);
    // The refusal must be reported once, not again by each layer it passes through.
    EXPECT_EQ(log.lines().size(), 1u);
    transcribe_session_free(s);
}

// Uncached prefill, cached prefill (cross rows padded behind the mask) and
// the reference agree; flash agrees with the explicit form.
TEST_F(WhisperGraph, DecodersMatchTheReference) {
    ggml_backend_t cpu = test_support::cpu_backend();
    const int T_enc = 20;
    const Vec enc = test_support::random_values(size_t(T_enc) * d(), 31, 1.0f);
    const std::vector<int32_t> tokens = {259, 260, 263, 5, 100};
    // Raw logits. The uncached graph is compared after a log softmax, the cached one in both
    // forms.
    const Vec want = decoder_ref(model(), tokens, enc, T_enc);
    const int L = int(tokens.size()), V = vocab();
    for (bool flash : {false, true}) {
        const std::string label = flash ? "flash" : "explicit";
        const float tol = flash ? block_test::kF16Tol : block_test::kTol;
        Graph g(64u << 20);
        auto pre = wh::build_decoder_prefill_graph(g.ctx(), model(), L, T_enc, flash);
        ASSERT_NE(pre.graph, nullptr);
        set_ids(pre.token_ids, tokens);
        set(pre.encoder_out, enc);
        ASSERT_NE(pre.causal_mask, nullptr);
        set(pre.causal_mask, causal(L, L, 0));
        compute(g, pre.graph);
        EXPECT_STREQ(ggml_get_name(pre.logits), "dec.logits");
        // The prefill graph ends in log probabilities, so the reference is normalised the same way
        // first.
        expect_close(Graph::read(pre.logits), log_softmax_rows(want, L, V), tol, label + " uncached");
        EXPECT_STREQ(ggml_get_name(pre.block_taps[1]), "dec.block.1.out");

        WhisperKvCache cache;
        ASSERT_TRUE(wh::kv_cache_init(cache, cpu, model().hparams.max_target_positions, T_enc, d(), 2, GGML_TYPE_F32));
        // The cross capacity is rounded up: 20 frames get 256 rows. The 236 spare rows are what
        // the cross mask has to hide.
        ASSERT_EQ(cache.t_enc, 256);
        fill_cross(cache, enc, T_enc, cpu);
        // Here raw is false, so the cached decoder also returns log probabilities and can be
        // compared with the uncached output directly. Both cached calls start at n_past 0, so
        // neither continues from the other.
        expect_close(cached(cache, tokens, 0, T_enc, 1, flash, false), Graph::read(pre.logits), tol,
                     label + " cached = uncached");
        expect_close(cached(cache, tokens, 0, T_enc, 1, flash, true), want, tol, label + " raw logits");
    }
    ggml_backend_free(cpu);
}

// The fixture's planted decoder: whatever the audio and the tokens fed,
// position p's top score is planted[p] (an id repeated, the end id last).
TEST_F(WhisperGraph, PlantedDecoderEmitsItsTokens) {
    WhisperShape shape;
    shape.planted = {shape.language_id(0), shape.transcribe(), shape.no_timestamps(), 40, 41, 40, shape.eot()};
    const std::string path = test_support::write_whisper_model(test_support::temp_path("planted.gguf"), shape, 13);
    transcribe_model* loaded = nullptr;
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &loaded), TRANSCRIBE_OK);
    const WhisperModel& planted = *static_cast<WhisperModel*>(loaded);
    std::vector<int32_t> tokens = {shape.sot()};
    // The input is the start token followed by the planted ids without the last one, so row p is
    // the prediction made after feeding p + 1 tokens. Seven inputs give seven rows, the last of
    // which must predict the end id.
    tokens.insert(tokens.end(), shape.planted.begin(), shape.planted.end() - 1);
    const int L = int(tokens.size()), V = planted.hparams.vocab_size, T_enc = 12;
    Graph g(64u << 20);
    auto pre = wh::build_decoder_prefill_graph(g.ctx(), planted, L, T_enc, false);
    ASSERT_NE(pre.graph, nullptr);
    set_ids(pre.token_ids, tokens);
    set(pre.encoder_out, test_support::random_values(size_t(T_enc) * planted.hparams.enc_d_model, 17, 1.0f));
    if (pre.causal_mask != nullptr) set(pre.causal_mask, causal(L, L, 0));
    compute(g, pre.graph);
    const Vec logits = Graph::read(pre.logits);
    ASSERT_EQ(logits.size(), size_t(L) * V);
    for (int p = 0; p < L; ++p) {
        const auto row = logits.begin() + ptrdiff_t(p) * V;
        // The highest log probability is also the highest logit, so raw scores are not needed.
        // Token 40 is fed at positions 4 and 6 but must yield 41 and then the end id, which shows
        // that position decides and not the token.
        EXPECT_EQ(std::max_element(row, row + V) - row, shape.planted[size_t(p)]) << "position " << p;
    }
    transcribe_model_free(loaded);
}

// One token at a time: the cached decoder (exact or padded to 32 rows) and
// the step graph give the reference's logits at every position.
TEST_F(WhisperGraph, StepGraphEqualsCachedDecoderTokenByToken) {
    ggml_backend_t cpu = test_support::cpu_backend();
    const int T_enc = 30;
    const Vec enc = test_support::random_values(size_t(T_enc) * d(), 41, 1.0f);
    const std::vector<int32_t> prompt = {259, 260, 263};
    const std::vector<int32_t> next = {7, 200, 258, 12};
    std::vector<int32_t> all = prompt;
    all.insert(all.end(), next.begin(), next.end());
    // One uncached pass over all seven tokens. Thanks to causality, its row n_past is what an
    // incremental decoder must give for the token at that position.
    const Vec want = decoder_ref(model(), all, enc, T_enc);
    const int V = vocab(), n_ctx = model().hparams.max_target_positions;
    for (bool flash : {false, true}) {
        const float tol = flash ? block_test::kF16Tol : block_test::kTol;
        // A separate cache for each route, so an error in the rows written by one cannot be hidden
        // or caused by another.
        WhisperKvCache exact, padded, stepped;
        for (WhisperKvCache* c : {&exact, &padded, &stepped}) {
            ASSERT_TRUE(wh::kv_cache_init(*c, cpu, n_ctx, T_enc, d(), 2, GGML_TYPE_F32));
            fill_cross(*c, enc, T_enc, cpu);
            // Called for its effect: it puts the prompt's three tokens into the self-attention
            // cache. The logits are dropped.
            cached(*c, prompt, 0, T_enc, 1, flash, true);
        }
        Graph sg(64u << 20);
        const int max_n_kv = 32;
        // Built once and computed for each token; only its inputs change. The window of 32 rows
        // must stay larger than the highest n_past, which is 6 here.
        auto step = wh::build_step_graph(sg.ctx(), model(), stepped, max_n_kv, T_enc, flash);
        ASSERT_NE(step.graph, nullptr);
        // 30 frames in a 256-row cache leave padding, so the mask input must exist. It is filled
        // once, as the frame count is the same at each step.
        ASSERT_NE(step.cross_mask, nullptr);
        set(step.cross_mask, cross(256, 1, T_enc));
        for (size_t i = 0; i < next.size(); ++i) {
            const int n_past = int(prompt.size() + i);
            const std::string label = std::string(flash ? "flash" : "explicit") + " position " + std::to_string(n_past);
            const Vec ref = slice_rows(want, n_past, 1, V);
            expect_close(cached(exact, {next[i]}, n_past, T_enc, 1, flash, true), ref, tol, label + " exact");
            // Padding to 32 brings in cache rows that hold no token yet; the causal mask must keep
            // them from changing the logits.
            expect_close(cached(padded, {next[i]}, n_past, T_enc, 32, flash, true), ref, tol, label + " pad 32");

            set_ids(step.token_id, {next[i]});
            set_ids(step.pos_id, {n_past});
            // A 64-bit index, unlike the 32-bit position id, and it gets the same number: a
            // token's cache row equals its position.
            static_cast<int64_t*>(step.kv_idx->data)[0] = n_past;
            auto* mask = static_cast<ggml_fp16_t*>(step.mask->data);
            for (int j = 0; j < max_n_kv; ++j) {
                // This mask is half precision, whose finite range ends at 65504, so kHidden does
                // not fit and minus infinity is used. At n_past 3, rows 0..3 are open and 28 are
                // hidden.
                mask[j] = ggml_fp32_to_fp16(j <= n_past ? 0.0f : -std::numeric_limits<float>::infinity());
            }
            compute(sg, step.graph);
            EXPECT_STREQ(ggml_get_name(step.logits), "step.logits_raw");
            expect_close(Graph::read(step.logits), ref, tol, label + " step");
        }
    }
    ggml_backend_free(cpu);
}

TEST_F(WhisperGraph, MaskInputs) {
    ggml_backend_t cpu = test_support::cpu_backend();
    struct Case {
        const char* what;
        int t_cache;  // T_enc the cache is sized for
        int t_enc;
        int n_tokens;
        int n_past;
        int pad;
        int64_t causal_rows;  // 0: no causal mask input
        int64_t cross_rows;   // 0: no cross mask input
    };
    // Causal rows are n_past + n_tokens rounded up to pad and capped at 64: 11 becomes 32, 33
    // becomes 64, and 51 with pad 48 would be 96 but stops at 64. Cross rows come in multiples of
    // 256, so 1500 needs 1536. A lone token with pad 1 sees all its rows and needs no mask.
    const Case cases[] = {
        {"one token, pad 1", 256, 256, 1, 10, 1, 0, 0},
        {"one token, pad 32", 256, 256, 1, 10, 32, 32, 0},
        {"two tokens past 31, pad 32", 256, 256, 2, 31, 32, 64, 0},
        {"pad capped at n_ctx", 256, 256, 1, 50, 48, 64, 0},
        {"prompt", 256, 256, 4, 0, 1, 4, 0},
        {"1500 of 1536 cross rows", 1500, 1500, 1, 0, 1, 0, 1536},
        {"fewer frames than the cache was sized for", 1500, 1499, 1, 0, 1, 0, 1536},
    };
    for (const Case& c : cases) {
        WhisperKvCache cache;
        ASSERT_TRUE(wh::kv_cache_init(cache, cpu, 64, c.t_cache, d(), 2, GGML_TYPE_F16));
        ggml_init_params params{4u << 20, nullptr, true};
        ggml_context* ctx = ggml_init(params);
        const auto g = wh::build_decoder_graph_kv(ctx, model(), cache, c.n_tokens, c.n_past, c.t_enc, c.pad, true, true);
        ASSERT_NE(g.graph, nullptr) << c.what;
        // An absent mask counts as 0 rows, which matches the table's notation.
        EXPECT_EQ(g.causal_mask != nullptr ? g.causal_mask->ne[0] : 0, c.causal_rows) << c.what;
        EXPECT_EQ(g.cross_mask != nullptr ? g.cross_mask->ne[0] : 0, c.cross_rows) << c.what;
        if (g.causal_mask != nullptr) {
            EXPECT_EQ(g.causal_mask->ne[1], c.n_tokens) << c.what;
        }
        EXPECT_STREQ(ggml_get_name(g.logits), "dec.logits_raw") << c.what;
        // Empties the context so the step graph can reuse its memory. The tensors in g are invalid
        // from here on, so its checks have to come first.
        ggml_reset(ctx);
        const auto step = wh::build_step_graph(ctx, model(), cache, 32, c.t_enc, true);
        ASSERT_NE(step.graph, nullptr) << c.what;
        EXPECT_EQ(step.cross_mask != nullptr ? step.cross_mask->ne[0] : 0, c.cross_rows) << c.what;
        EXPECT_EQ(step.mask->type, GGML_TYPE_F16);
        EXPECT_EQ(step.mask->ne[0], 32);
        ggml_reset(ctx);
        ggml_free(ctx);
    }
    // A single start token needs no causal mask in the uncached decoder.
    ggml_init_params params{16u << 20, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    // With one token the only key is the query's own, so there is nothing to hide.
    EXPECT_EQ(wh::build_decoder_prefill_graph(ctx, model(), 1, 1500, true).causal_mask, nullptr);
    ggml_free(ctx);
    ggml_backend_free(cpu);
}

TEST_F(WhisperGraph, DecoderRefusals) {
    ggml_backend_t cpu = test_support::cpu_backend();
    WhisperKvCache cache;
    // 100 frames are rounded up to a capacity of 256, so the T_enc of 100 used below fits and 300
    // does not.
    ASSERT_TRUE(wh::kv_cache_init(cache, cpu, 64, 100, d(), 2, GGML_TYPE_F16));
    ggml_init_params params{16u << 20, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    wh::WhisperEncOut out;
    ASSERT_TRUE(wh::enc_out_init(out, cpu, d(), 100));
    struct Case {
        const char* what;
        // The build is deferred to a call, so that it runs after the context has been reset and
        // inside the log capture of its own case.
        std::function<bool()> built;
        const char* message;
    };
    // The limits are tested one step beyond: 65 tokens against 64 positions, 63 + 2 = 65 cache
    // rows against 64, and a step window of 65. A null message means that some log line is
    // required but its text is left open.
    const Case cases[] = {
        {"cross without encoder output", [&] { return wh::build_cross_kv_graph(ctx, model(), cache, nullptr, 100).graph != nullptr; },
         nullptr},
        {"cross beyond the cache", [&] { return wh::build_cross_kv_graph(ctx, model(), cache, out.tensor, 300).graph != nullptr; },
         "whisper cross_kv: T_enc=300 exceeds kv_cache.t_enc=256"},
        {"prompt beyond the positions", [&] { return wh::build_decoder_prefill_graph(ctx, model(), 65, 100, true).graph != nullptr; },
         "whisper decoder: seq_len=65 exceeds max_target_positions=64"},
        {"no tokens", [&] { return wh::build_decoder_prefill_graph(ctx, model(), 0, 100, true).graph != nullptr; },
         nullptr},
        {"past the cache", [&] { return wh::build_decoder_graph_kv(ctx, model(), cache, 2, 63, 100, 1, true, true).graph != nullptr; },
         "whisper decoder_kv: n_kv=65 exceeds n_ctx=64"},
        {"step window past the cache", [&] { return wh::build_step_graph(ctx, model(), cache, 65, 100, true).graph != nullptr; },
         "whisper step: max_n_kv=65 exceeds kv_cache.n_ctx=64"},
        {"step without frames", [&] { return wh::build_step_graph(ctx, model(), cache, 32, 0, true).graph != nullptr; },
         "whisper step: invalid arg (max_n_kv=32, T_enc=0)"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        // Gives each case an empty context, so a refusal cannot come from memory used up by an
        // earlier build.
        ggml_reset(ctx);
        EXPECT_FALSE(c.built()) << c.what;
        // A null graph alone is not enough: the caller must also find a reason in the log.
        EXPECT_FALSE(log.empty()) << c.what;
        if (c.message != nullptr) {
            EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << c.what;
        }
    }
    ggml_free(ctx);
    ggml_backend_free(cpu);
}

}  // namespace
