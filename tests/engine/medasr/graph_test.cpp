// The medasr encoder graph against a plain C++ reference on a tiny random model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "models/medasr/medasr.h"
#include "support/engine_threads.h"
#include "support/log_capture.h"
#include "support/medasr_fixture.h"
#include "support/scoped_env.h"
#include "transcribe.h"

namespace {

using namespace transcribe::medasr;
using Matrix = std::vector<std::vector<double>>;  // [frame][channel]

// Owns one loaded model for the length of a test: the constructor writes a random file of the
// given shape and loads it, the destructor frees it. The seed is fixed at 11, so the weights do
// not vary by test. A reference from get() dies with this object, so the object has to outlive
// every use of it.
class Model {
public:
    explicit Model(const test_support::MedAsrShape& shape, const std::string& name = "graph.gguf") {
        const std::string path = test_support::write_medasr_model(test_support::temp_path(name), shape, 11);
        // EXPECT is used because the ASSERT macros return from the function, which a constructor
        // does not allow.
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model_), 0);
    }
    ~Model() { transcribe_model_free(model_); }
    // The cast is unchecked and relies on the file having been written for the medasr family.
    const MedAsrModel& get() const { return *static_cast<const MedAsrModel*>(model_); }

private:
    transcribe_model* model_ = nullptr;
};

// Copies a tensor out through the backend call, so its data need not lie in host memory, and
// widens it to double. The byte count is elements times the size of a float, so the tensor must be
// F32.
std::vector<double> host(const ggml_tensor* t) {
    std::vector<float> f(size_t(ggml_nelements(t)));
    ggml_backend_tensor_get(t, f.data(), 0, f.size() * sizeof(float));
    return {f.begin(), f.end()};
}

// --- reference ---------------------------------------------------------------

// w stored {in, out} (or {1, in, out}): w[i + in * o]. `b` may be null.
Matrix linear(const Matrix& x, const ggml_tensor* wt, const ggml_tensor* bt) {
    const std::vector<double> w = host(wt);
    const std::vector<double> b = bt != nullptr ? host(bt) : std::vector<double>();
    // The output width follows from the element count: 64 weights over 8 inputs give 8 outputs. A
    // leading dimension of 1 changes neither the count nor the index, so pointwise convolution
    // kernels can be passed as well.
    const size_t in = x[0].size(), out = w.size() / in;
    Matrix y(x.size(), std::vector<double>(out));
    for (size_t t = 0; t < x.size(); ++t) {
        for (size_t o = 0; o < out; ++o) {
            double s = b.empty() ? 0.0 : b[o];
            for (size_t i = 0; i < in; ++i) s += w[i + in * o] * x[t][i];
            y[t][o] = s;
        }
    }
    return y;
}

// Layer norm over the channels of each frame, with a weight and no bias. The variance divides by
// the count, not by the count less one, and eps goes inside the root. The row {1, 3} has mean 2
// and variance 1, so with a tiny eps it becomes {-1, 1} times the weight.
Matrix norm(const Matrix& x, const ggml_tensor* wt, double eps) {
    const std::vector<double> w = host(wt);
    Matrix y = x;
    for (auto& row : y) {
        double mean = 0, var = 0;
        for (double v : row) mean += v;
        mean /= double(row.size());
        for (double v : row) var += (v - mean) * (v - mean);
        var /= double(row.size());
        for (size_t i = 0; i < row.size(); ++i) row[i] = (row[i] - mean) / std::sqrt(var + eps) * w[i];
    }
    return y;
}

// Weighted residual sum of two matrices of the same shape. With both weights at 1.0 it is the
// plain sum used around attention.
Matrix combine(const Matrix& a, double wa, const Matrix& b, double wb) {
    Matrix y = a;
    for (size_t t = 0; t < a.size(); ++t) {
        for (size_t i = 0; i < a[t].size(); ++i) y[t][i] = wa * a[t][i] + wb * b[t][i];
    }
    return y;
}

double silu(double x) { return x / (1 + std::exp(-x)); }
double sigmoid(double x) { return 1 / (1 + std::exp(-x)); }

void relu(Matrix& x) {
    for (auto& row : x) {
        for (double& v : row) v = std::max(v, 0.0);
    }
}

// Unpadded stride-2 convolution, kernel [K, in, out], bias, ReLU.
Matrix subsample(const Matrix& x, const ggml_tensor* wt, const ggml_tensor* bt) {
    const std::vector<double> w = host(wt), b = host(bt);
    const int K = int(wt->ne[0]), in = int(wt->ne[1]), out = int(wt->ne[2]);
    // The division drops a last frame that does not fill a step: with K = 3, both 7 and 8 frames
    // give 3. The formula holds for L of at least K.
    const int L = int(x.size()), L2 = (L - K) / 2 + 1;
    Matrix y(static_cast<size_t>(L2), std::vector<double>(static_cast<size_t>(out)));
    for (int t = 0; t < L2; ++t) {
        for (int o = 0; o < out; ++o) {
            double s = b[size_t(o)];
            for (int k = 0; k < K; ++k) {
                // Output t reads inputs 2t to 2t + K - 1, so t = 3 with K = 3 reads frames 6, 7
                // and 8. In w the kernel position runs fastest, then the input channel, then the
                // output channel.
                for (int i = 0; i < in; ++i) s += w[size_t(k + K * (i + in * o))] * x[size_t(2 * t + k)][size_t(i)];
            }
            y[size_t(t)][size_t(o)] = std::max(s, 0.0);
        }
    }
    return y;
}

Matrix feed_forward(const Matrix& x, const ggml_tensor* nw, const ggml_tensor* up, const ggml_tensor* down,
                    const MedAsrHParams& h) {
    // The norm feeds the branch alone; the residual at the end takes x as it came in. Neither
    // projection has a bias.
    Matrix f = linear(norm(x, nw, h.layer_norm_eps), up, nullptr);
    for (auto& row : f) {
        for (double& v : row) v = silu(v);
    }
    return combine(x, h.ff_residual_w0, linear(f, down, nullptr), h.ff_residual_w1);
}

// NEOX rotation of each head: value i pairs with i + hd/2.
Matrix rotate(const Matrix& x, int heads, double base) {
    Matrix y = x;
    // Each head splits into two halves that rotate together, so hd must be even.
    const int hd = int(x[0].size()) / heads, half = hd / 2;
    for (size_t t = 0; t < x.size(); ++t) {
        for (int h = 0; h < heads; ++h) {
            for (int i = 0; i < half; ++i) {
                // Position t counts from 0, like the positions compute() feeds to the graph. With
                // hd = 4 and base 10000, pair 0 turns by t radians and pair 1 by t / 100.
                const double theta = double(t) * std::pow(base, -2.0 * i / hd);
                // Both halves are read from x and written to y, because the second result needs
                // the value of a from before its rotation.
                const double a = x[t][size_t(h * hd + i)], b = x[t][size_t(h * hd + i + half)];
                y[t][size_t(h * hd + i)] = a * std::cos(theta) - b * std::sin(theta);
                y[t][size_t(h * hd + i + half)] = a * std::sin(theta) + b * std::cos(theta);
            }
        }
    }
    return y;
}

Matrix attention(const Matrix& a, const MedAsrBlock& blk, const MedAsrHParams& h) {
    // Only q and k are rotated, so positions affect the scores but not the values that get
    // averaged. There is no mask: each frame attends to the whole sequence.
    const Matrix q = rotate(linear(a, blk.attn_q, nullptr), h.n_heads, h.rope_theta);
    const Matrix k = rotate(linear(a, blk.attn_k, nullptr), h.n_heads, h.rope_theta);
    const Matrix v = linear(a, blk.attn_v, nullptr);
    const size_t T = a.size(), d = a[0].size(), hd = d / size_t(h.n_heads);
    Matrix out(T, std::vector<double>(d, 0.0));
    for (size_t head = 0; head < size_t(h.n_heads); ++head) {
        for (size_t i = 0; i < T; ++i) {
            std::vector<double> p(T);
            double m = -1e300, sum = 0;
            for (size_t j = 0; j < T; ++j) {
                double s = 0;
                for (size_t c = 0; c < hd; ++c) s += q[i][head * hd + c] * k[j][head * hd + c];
                p[j] = s / std::sqrt(double(hd));
                m = std::max(m, p[j]);
            }
            // Taking the largest score off before exp makes the largest term 1, so exp cannot
            // overflow. The common factor cancels in p[j] / sum.
            for (double& x : p) sum += (x = std::exp(x - m));
            for (size_t j = 0; j < T; ++j) {
                for (size_t c = 0; c < hd; ++c) out[i][head * hd + c] += p[j] / sum * v[j][head * hd + c];
            }
        }
    }
    return linear(out, blk.attn_o, nullptr);
}

Matrix conv_module(const Matrix& y, const MedAsrBlock& blk, const std::vector<float>& scale,
                   const std::vector<float>& shift) {
    // This projection doubles the width: channels 0 to d - 1 carry the values and d to 2d - 1
    // their gates.
    const Matrix g = linear(y, blk.conv_pointwise1, nullptr);
    const size_t T = y.size(), d = y[0].size();
    Matrix glu(T, std::vector<double>(d));
    for (size_t t = 0; t < T; ++t) {
        for (size_t c = 0; c < d; ++c) glu[t][c] = g[t][c] * sigmoid(g[t][c + d]);
    }
    const std::vector<double> w = host(blk.conv_depthwise);
    // An odd K looks equally far both ways: K = 5 gives left = 2, so frame t sees t - 2 to t + 2.
    // An even K looks one frame further ahead than back.
    const int K = int(blk.conv_depthwise->ne[0]), left = (K - 1) / 2;
    Matrix dw(T, std::vector<double>(d));
    for (size_t t = 0; t < T; ++t) {
        for (size_t c = 0; c < d; ++c) {
            double s = 0;
            for (int k = 0; k < K; ++k) {
                // The index is signed because it goes below zero at the first frames. Terms
                // outside the sequence are skipped, which equals padding with zeros.
                const long src = long(t) + k - left;
                if (src >= 0 && src < long(T)) s += w[size_t(k) + size_t(K) * c] * glu[size_t(src)][c];
            }
            // Folded batch norm is one scale and one shift per channel, and it has to come before
            // the activation.
            dw[t][c] = silu(s * scale[c] + shift[c]);
        }
    }
    return linear(dw, blk.conv_pointwise2, nullptr);
}

// Runs the whole encoder in plain loops and keeps intermediate results under the names that
// compute() uses. The test looks up each of these keys in the graph's result, so a tap added here
// needs an entry in `wanted` too.
std::map<std::string, Matrix> reference(const MedAsrModel& m, const Matrix& mel) {
    const MedAsrWeights& w = m.weights;
    const MedAsrHParams& h = m.hparams;
    std::map<std::string, Matrix> taps;
    Matrix x = linear(mel, w.dense_0_w, w.dense_0_b);
    relu(x);
    taps["enc.subsampling.dense_0"] = x;
    // Each subsample() ends in its own ReLU, while dense_1 stays linear.
    x = linear(subsample(subsample(x, w.conv_0_w, w.conv_0_b), w.conv_1_w, w.conv_1_b), w.dense_1_w, w.dense_1_b);
    taps["enc.subsampling.out"] = x;
    for (size_t i = 0; i < w.blocks.size(); ++i) {
        const MedAsrBlock& b = w.blocks[i];
        const Matrix x1 = feed_forward(x, b.norm_ff1, b.ff1_up, b.ff1_down, h);
        const Matrix x2 = combine(x1, 1.0, attention(norm(x1, b.norm_attn, h.layer_norm_eps), b, h), 1.0);
        const Matrix c = conv_module(norm(x2, b.norm_conv, h.layer_norm_eps), b, w.bn_scale[i], w.bn_shift[i]);
        const Matrix x3 = combine(x2, h.conv_residual_w0, c, h.conv_residual_w1);
        const Matrix x4 = feed_forward(x3, b.norm_ff2, b.ff2_up, b.ff2_down, h);
        x = norm(x4, b.norm_post, h.layer_norm_eps);
        // The steps inside a block are kept for block 0 alone, which is enough to tell which step
        // of a block went wrong.
        if (i == 0) {
            taps["enc.block.0.post_ff1"] = x1;
            taps["enc.block.0.post_attn"] = x2;
            taps["enc.block.0.post_conv"] = x3;
            taps["enc.block.0.post_ff2"] = x4;
        }
        taps["enc.block." + std::to_string(i) + ".out"] = x;
    }
    x = norm(x, w.out_norm, h.layer_norm_eps);
    taps["enc.out_norm.out"] = x;
    taps["enc.ctc_logits.raw"] = linear(x, w.ctc_w, w.ctc_b);
    return taps;
}

// --- the graph -----------------------------------------------------------------

struct GraphResult {
    std::map<std::string, std::vector<float>> taps;  // as laid out, batch item 0
    int T = 0;
    int n_scale = 0;  // GGML_OP_SCALE nodes
    int n_flash = 0;  // GGML_OP_FLASH_ATTN_EXT nodes
    std::vector<float> ctc_logits;  // "enc.ctc_logits", [T, vocab]
};

// Builds and computes the encoder over frame-major mel rows.
GraphResult compute(const MedAsrModel& m, const std::vector<float>& mel, int n) {
    GraphResult result;
    // The last field is no_alloc: these 16 MiB hold tensor and graph records, and the tensor data
    // gets its memory from the scheduler later.
    ggml_init_params params = {size_t(16) << 20, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    EncoderBuild g = build_encoder_graph(ctx, m.weights, m.hparams, n, "CPU", 1, false);
    // ASSERT needs a void function, so the null graph is handled by hand, with the context freed
    // on the way out.
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) {
        ggml_free(ctx);
        return result;
    }
    for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i) {
        const ggml_op op = ggml_graph_node(g.graph, i)->op;
        result.n_scale += op == GGML_OP_SCALE;
        result.n_flash += op == GGML_OP_FLASH_ATTN_EXT;
    }
    std::map<std::string, ggml_tensor*> wanted = {
        {"enc.subsampling.out", g.subsampling_out}, {"enc.subsampling.dense_0", g.sub_dense_0},  {"enc.block.0.post_ff1", g.block0_post_ff1},
        {"enc.block.0.post_attn", g.block0_post_attn}, {"enc.block.0.post_conv", g.block0_post_conv},
        {"enc.block.0.post_ff2", g.block0_post_ff2}, {"enc.out_norm.out", g.out_norm},
        {"enc.ctc_logits.raw", g.ctc_logits_raw},    {"enc.ctc_logits", g.ctc_logits},
    };
    for (size_t i = 0; i < g.block_outputs.size(); ++i) wanted["enc.block." + std::to_string(i) + ".out"] = g.block_outputs[i];
    // This must come before the allocation. The scheduler reuses the memory of an intermediate
    // tensor once its last reader has run, unless the tensor is marked as an output, and a tap
    // could then be read back overwritten.
    for (auto& [name, t] : wanted) ggml_set_output(t);
    std::vector<ggml_backend_t> backends = m.plan.backends;
    ggml_backend_sched_t sched = test_support::new_sched(backends.data(), int(backends.size()), 8192);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
    // Inputs can be written only from here on, since no buffer lies behind them before the
    // allocation.
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    // One position is needed per encoder frame, not per mel frame: 23 mel frames need 5.
    result.T = int(g.positions->ne[0]);
    std::vector<int32_t> pos(size_t(result.T));
    for (int t = 0; t < result.T; ++t) pos[size_t(t)] = t;
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    for (size_t i = 0; i < g.bn_scale.size(); ++i) {
        // The folded batch-norm values live in host vectors and enter the graph as inputs, so each
        // block's pair is copied in before the run. The 4 is the size of a float.
        ggml_backend_tensor_set(g.bn_scale[i], m.weights.bn_scale[i].data(), 0, m.weights.bn_scale[i].size() * 4);
        ggml_backend_tensor_set(g.bn_shift[i], m.weights.bn_shift[i].data(), 0, m.weights.bn_shift[i].size() * 4);
    }
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
    // The taps are copied out before the scheduler is freed, because the memory behind them goes
    // with it.
    for (auto& [name, t] : wanted) {
        std::vector<float> v(size_t(ggml_nelements(t)));
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        result.taps[name] = v;
    }
    ggml_backend_sched_free(sched);
    ggml_free(ctx);
    return result;
}

std::vector<float> random_mel(int n_mels, int frames, uint32_t seed) {
    std::vector<float> mel = test_support::random_values(size_t(n_mels * frames), seed, 1.0f);
    for (float& v : mel) v *= 3.0f;
    return mel;
}

double max_error(const std::vector<float>& got, const Matrix& want) {
    EXPECT_EQ(got.size(), want.size() * want[0].size());
    double error = 0;
    for (size_t t = 0; t < want.size(); ++t) {
        for (size_t c = 0; c < want[t].size(); ++c) {
            // The graph's values are flat with the channel fastest, so frame t starts at t times
            // the row width.
            error = std::max(error, std::abs(got[t * want[t].size() + c] - want[t][c]));
        }
    }
    return error;
}

// Every tap, with unit residual factors (no scaling node) and with others.
TEST(MedAsrGraph, TapsMatchThePlainReference) {
    struct Case {
        float conv_w0, conv_w1, ff_w0, ff_w1;
        bool unit;
    };
    for (const Case c : {Case{1.0f, 1.0f, 1.0f, 1.0f, true}, Case{0.7f, 1.3f, 0.8f, 0.5f, false}}) {
        test_support::MedAsrShape shape;
        // The factors are written into the file, so the graph and the reference both take them
        // from the loaded hparams.
        shape.conv_residual_w0 = c.conv_w0;
        shape.conv_residual_w1 = c.conv_w1;
        shape.ff_residual_w0 = c.ff_w0;
        shape.ff_residual_w1 = c.ff_w1;
        Model model(shape);
        const MedAsrModel& m = model.get();
        const int n = 23, mels = m.hparams.num_mels;
        const std::vector<float> mel = random_mel(mels, n, 5);
        Matrix frames(static_cast<size_t>(n), std::vector<double>(static_cast<size_t>(mels)));
        for (int t = 0; t < n; ++t) {
            for (int b = 0; b < mels; ++b) frames[size_t(t)][size_t(b)] = mel[size_t(t * mels + b)];
        }
        const std::map<std::string, Matrix> want = reference(m, frames);
        const GraphResult got = compute(m, mel, n);
        // With a kernel of 3 the 23 mel frames become 11 after the first convolution and 5 after
        // the second.
        ASSERT_EQ(got.T, 5);
        // Three residuals in a block carry factors, the two feed-forward ones and the convolution,
        // and each scales both of its terms. That makes 6 nodes per block, or 12 for two blocks.
        // The attention residual adds none.
        EXPECT_EQ(got.n_scale, c.unit ? 0 : 6 * shape.n_layers) << c.unit;
        for (const auto& [name, rows] : want) {
            ASSERT_TRUE(got.taps.count(name)) << name;
            // The reference computes in double and the graph in float, so the tolerance leaves
            // room for rounding.
            EXPECT_LT(max_error(got.taps.at(name), rows), 2e-4) << name << " unit " << c.unit;
        }
        // "enc.ctc_logits" is the raw logits with time fastest.
        const Matrix& raw = want.at("enc.ctc_logits.raw");
        const std::vector<float>& permuted = got.taps.at("enc.ctc_logits");
        for (int t = 0; t < got.T; ++t) {
            for (int k = 0; k < shape.vocab(); ++k) {
                // With T = 5, class 2 of frame 3 sits at 2 * 5 + 3 = 13 here and at raw[3][2] in
                // the reference.
                EXPECT_NEAR(permuted[size_t(k * got.T + t)], raw[size_t(t)][size_t(k)], 2e-4) << t << " " << k;
            }
        }
    }
}

TEST(MedAsrGraph, ExplicitAttentionEqualsTheFusedOne) {
    Model model({});
    const std::vector<float> mel = random_mel(8, 60, 9);
    GraphResult fused, plain;
    {
        // The scope spans the whole compute() call because the graph is built inside it.
        test_support::ScopedEnv env("TRANSCRIBE_NO_FLASH", nullptr);
        fused = compute(model.get(), mel, 60);
    }
    {
        test_support::ScopedEnv env("TRANSCRIBE_NO_FLASH", "1");
        plain = compute(model.get(), mel, 60);
    }
    EXPECT_EQ(fused.n_flash, 2);  // one per block, on the CPU too
    // Without the two node counts, the comparison below could pass on the same graph built twice.
    EXPECT_EQ(plain.n_flash, 0);
    const std::vector<float>& a = fused.taps.at("enc.ctc_logits.raw");
    const std::vector<float>& b = plain.taps.at("enc.ctc_logits.raw");
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-4) << i;
}

TEST(MedAsrGraph, FrameCountsOfTheTwoConvolutions) {
    Model model({});
    struct Case {
        int mel_frames, after_conv_0, encoder_frames;
    };
    // With a kernel of 3, 100 frames give (100 - 3) / 2 + 1 = 49 and then (49 - 3) / 2 + 1 = 24.
    // Both 7 and 8 give 3 and then 1, as the eighth frame fills no further step.
    const Case cases[] = {{100, 49, 24}, {7, 3, 1}, {8, 3, 1}, {11, 5, 2}};
    for (const Case c : cases) {
        ggml_init_params params = {size_t(16) << 20, nullptr, true};
        ggml_context* ctx = ggml_init(params);
        // The graph is built but not computed, since the shapes are already known at this point.
        const EncoderBuild g = build_encoder_graph(ctx, model.get().weights, model.get().hparams, c.mel_frames, "CPU",
                                                   1, false);
        ASSERT_NE(g.graph, nullptr) << c.mel_frames;
        // Time is dimension 0 after the convolution but dimension 1 in the raw logits, where the
        // class runs fastest.
        EXPECT_EQ(g.sub_conv_0->ne[0], c.after_conv_0) << c.mel_frames;
        EXPECT_EQ(g.ctc_logits_raw->ne[1], c.encoder_frames) << c.mel_frames;
        EXPECT_EQ(encoder_frames(model.get().hparams, c.mel_frames), c.encoder_frames) << c.mel_frames;
        ggml_free(ctx);
    }
    // No encoder frame: the runs refuse these before building a graph.
    for (int n : {0, 1, 4, 6}) EXPECT_EQ(encoder_frames(model.get().hparams, n), 0) << n;
}

TEST(MedAsrGraph, BadArguments) {
    Model model({});
    test_support::LogCapture log;
    ggml_init_params params = {size_t(1) << 20, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    // The frame count of 0 is the one bad argument. The builder hands back a result with null
    // members, and the context remains the caller's to free.
    const EncoderBuild g = build_encoder_graph(ctx, model.get().weights, model.get().hparams, 0, "CPU", 1, false);
    EXPECT_EQ(g.graph, nullptr);
    EXPECT_EQ(g.mel_in, nullptr);
    ggml_free(ctx);
    bool logged = false;
    // Only the fixed start of the line is compared, not the argument values printed after it.
    for (const auto& [level, line] : log.lines()) logged = logged || line.starts_with("medasr encoder: invalid arg (ctx=");
    EXPECT_TRUE(logged);
}

// The most blocks a file may ask for still fit the graph in a padded batch.
TEST(MedAsrGraph, LargestBlockCountFitsTheGraph) {
    test_support::MedAsrShape shape;
    shape.n_layers = k_max_encoder_blocks;
    Model model(shape, "deep.gguf");
    // The records grow with the number of blocks, so this context is four times the size used in
    // the other graph tests.
    ggml_init_params params = {size_t(64) << 20, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    const EncoderBuild g = build_encoder_graph(ctx, model.get().weights, model.get().hparams, 40, "CPU", 2, true);
    ASSERT_NE(g.graph, nullptr);
    // The scheduler here and in compute() is made for 8192 as well, so a deeper graph has to stay
    // within the same figure.
    EXPECT_LE(ggml_graph_n_nodes(g.graph), 8192);
    std::vector<ggml_backend_t> backends = model.get().plan.backends;
    ggml_backend_sched_t sched = test_support::new_sched(backends.data(), int(backends.size()), 8192);
    // Allocation is as far as this test goes: no input is set and nothing is computed.
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
    ggml_backend_sched_free(sched);
    ggml_free(ctx);
}

}  // namespace
