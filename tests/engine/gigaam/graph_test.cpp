// The gigaam encoder graph against a plain C++ reference on a tiny random model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/batching.h"
#include "ggml-backend.h"
#include "models/gigaam/gigaam.h"
#include "support/engine_threads.h"
#include "support/gigaam_fixture.h"
#include "support/log_capture.h"
#include "transcribe.h"

namespace {

using namespace transcribe::gigaam;
using Matrix = std::vector<std::vector<double>>;  // [frame][channel]

// Owns the loaded model for the length of a test. References taken from get() and pointers from
// handle() end with it, so a GraphResult holds copied values instead.
class Model {
public:
    explicit Model(const test_support::GigaamShape& shape, const std::string& name = "graph.gguf") {
        const std::string path = test_support::write_gigaam_model(name, shape, 11);
        // EXPECT rather than ASSERT, because a fatal assertion returns from the enclosing function
        // and cannot be used in a constructor. After a failed load the test body still runs.
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model_), 0);
    }
    ~Model() { transcribe_model_free(model_); }
    // The downcast is unchecked; it holds because the constructor loads a file written for the
    // gigaam family.
    const GigaamModel& get() const { return *static_cast<const GigaamModel*>(model_); }
    transcribe_model* handle() const { return model_; }

private:
    transcribe_model* model_ = nullptr;
};

// Widens to double, so that rounding in the reference stays far below the tolerance of the
// comparison. The result is flat in ggml order, with ne[0] varying fastest.
std::vector<double> host(const ggml_tensor* t) {
    std::vector<float> f;
    readback_f32(t, f);
    return {f.begin(), f.end()};
}

// --- reference ---------------------------------------------------------------

// w stored {in, out}: w[i + in * o].
Matrix linear(const Matrix& x, const ggml_tensor* wt, const ggml_tensor* bt) {
    const std::vector<double> w = host(wt), b = host(bt);
    // Both widths come from the element counts, so the same code serves [in, out] matrices and [1,
    // in, out] pointwise kernels. With 16 biases and 128 weights, out is 16 and in is 8. A bias is
    // therefore required.
    const size_t out = b.size(), in = w.size() / out;
    Matrix y(x.size(), std::vector<double>(out));
    for (size_t t = 0; t < x.size(); ++t) {
        for (size_t o = 0; o < out; ++o) {
            double s = b[o];
            for (size_t i = 0; i < in; ++i) s += w[i + in * o] * x[t][i];
            y[t][o] = s;
        }
    }
    return y;
}

// Normalises each frame over its channels, never over time. The variance divides by the channel
// count, not by one less, and the epsilon sits inside the root; the graph has to agree on both. A
// row {1, 3} has mean 2 and variance 1, and becomes about {-1, 1} before gain and bias.
Matrix layer_norm(const Matrix& x, const ggml_tensor* wt, const ggml_tensor* bt) {
    const std::vector<double> w = host(wt), b = host(bt);
    Matrix y = x;
    for (auto& row : y) {
        double mean = 0, var = 0;
        for (double v : row) mean += v;
        mean /= double(row.size());
        for (double v : row) var += (v - mean) * (v - mean);
        var /= double(row.size());
        for (size_t i = 0; i < row.size(); ++i) row[i] = (row[i] - mean) / std::sqrt(var + 1e-5) * w[i] + b[i];
    }
    return y;
}

// Takes a by value, so the caller's matrix survives; reference() relies on this to keep x2 and x3
// as taps.
Matrix add(Matrix a, const Matrix& b, double scale = 1.0) {
    for (size_t t = 0; t < a.size(); ++t) {
        for (size_t i = 0; i < a[t].size(); ++i) a[t][i] += scale * b[t][i];
    }
    return a;
}

double silu(double x) { return x / (1 + std::exp(-x)); }
double sigmoid(double x) { return 1 / (1 + std::exp(-x)); }

// Only the branch sees the normalised input. The residual adds half of the branch to the raw x, so
// a change in the order of norm and sum would alter the result.
Matrix feed_forward(const Matrix& x, const ggml_tensor* nw, const ggml_tensor* nb, const ggml_tensor* w1,
                    const ggml_tensor* b1, const ggml_tensor* w2, const ggml_tensor* b2) {
    Matrix h = linear(layer_norm(x, nw, nb), w1, b1);
    for (auto& row : h) {
        for (double& v : row) v = silu(v);
    }
    return add(x, linear(h, w2, b2), 0.5);
}

// Stride-2 convolution, kernel [K, in, out], zero padding (K - 1) / 2, ReLU.
Matrix subsample(const Matrix& x, const ggml_tensor* wt, const ggml_tensor* bt) {
    const std::vector<double> w = host(wt), b = host(bt);
    const int K = int(wt->ne[0]), in = int(wt->ne[1]), out = int(wt->ne[2]), pad = (K - 1) / 2;
    // With K = 3 the padding is 1 and the length becomes (L - 1) / 2 + 1: 13 frames give 7, then
    // 4, and a single frame stays 1.
    const int L = int(x.size()), L2 = (L + 2 * pad - K) / 2 + 1;
    Matrix y(static_cast<size_t>(L2), std::vector<double>(static_cast<size_t>(out)));
    for (int t = 0; t < L2; ++t) {
        for (int o = 0; o < out; ++o) {
            double s = b[size_t(o)];
            for (int k = 0; k < K; ++k) {
                const int src = 2 * t + k - pad;
                // Skipping a frame outside the input is the same as reading a zero there. For t =
                // 0 and k = 0 with padding 1, src is -1.
                if (src < 0 || src >= L) continue;
                // The kernel position varies fastest, then the input channel, then the output
                // channel, following ne[0], ne[1], ne[2].
                for (int i = 0; i < in; ++i) s += w[size_t(k + K * (i + in * o))] * x[size_t(src)][size_t(i)];
            }
            y[size_t(t)][size_t(o)] = std::max(s, 0.0);
        }
    }
    return y;
}

// Rotary position encoding. Within each head, channel i is paired with channel i + half, not with
// its neighbour, so the head width must be even. For a width of 4 the pairs are (0, 2) and (1, 3),
// turning by 1 and about 0.014 radians per frame. Frame 0 is unchanged.
Matrix rotate(const Matrix& x, int heads) {
    Matrix y = x;
    const int hd = int(x[0].size()) / heads, half = hd / 2;
    for (size_t t = 0; t < x.size(); ++t) {
        for (int h = 0; h < heads; ++h) {
            for (int i = 0; i < half; ++i) {
                const double theta = double(t) * std::pow(5000.0, -2.0 * i / hd);
                // Both inputs are read from x and not from y, since the first of the two writes
                // below would otherwise spoil the second.
                const double a = x[t][size_t(h * hd + i)], b = x[t][size_t(h * hd + i + half)];
                y[t][size_t(h * hd + i)] = a * std::cos(theta) - b * std::sin(theta);
                y[t][size_t(h * hd + i + half)] = a * std::sin(theta) + b * std::cos(theta);
            }
        }
    }
    return y;
}

Matrix attention(const Matrix& a, const GigaamBlock& blk, int heads) {
    const Matrix r = rotate(a, heads);
    // The rotation is applied to the input before the query and key projections, not to their
    // results, and the values are projected from the unrotated input. Rotating q and k after the
    // projections would give other scores.
    const Matrix q = linear(r, blk.q_w, blk.q_b), k = linear(r, blk.k_w, blk.k_b), v = linear(a, blk.v_w, blk.v_b);
    const size_t T = a.size(), d = a[0].size(), hd = d / size_t(heads);
    Matrix out(T, std::vector<double>(d, 0.0));
    for (size_t h = 0; h < size_t(heads); ++h) {
        for (size_t i = 0; i < T; ++i) {
            std::vector<double> p(T);
            double m = -1e300, sum = 0;
            for (size_t j = 0; j < T; ++j) {
                double s = 0;
                for (size_t c = 0; c < hd; ++c) s += q[i][h * hd + c] * k[j][h * hd + c];
                p[j] = s / std::sqrt(double(hd));
                // The largest score is subtracted before the exponential, so each exponent is at
                // most 0 and the sum is at least 1. The common factor cancels in p[j] / sum,
                // leaving the softmax unchanged.
                m = std::max(m, p[j]);
            }
            for (double& x : p) sum += (x = std::exp(x - m));
            for (size_t j = 0; j < T; ++j) {
                // Each head writes its own slice of hd channels; the heads mix only in the output
                // projection below.
                for (size_t c = 0; c < hd; ++c) out[i][h * hd + c] += p[j] / sum * v[j][h * hd + c];
            }
        }
    }
    return linear(out, blk.out_w, blk.out_b);
}

// Expects input that is already normalised and returns the branch alone; reference() supplies the
// norm before it and the residual after it.
Matrix conv_module(const Matrix& y, const GigaamBlock& blk) {
    const Matrix g = linear(y, blk.conv_pw1_w, blk.conv_pw1_b);  // pointwise kernels are [1, in, out]
    const size_t T = y.size(), d = y[0].size();
    Matrix glu(T, std::vector<double>(d));
    for (size_t t = 0; t < T; ++t) {
        // The first pointwise kernel yields 2 * d channels: the first d are the signal, the last d
        // its gates. Swapping the halves would change the result without changing any shape.
        for (size_t c = 0; c < d; ++c) glu[t][c] = g[t][c] * sigmoid(g[t][c + d]);
    }
    const std::vector<double> w = host(blk.conv_dw_w), b = host(blk.conv_dw_b);
    // Equal padding on both sides keeps T frames for an odd K: a kernel of 5 reaches 2 frames back
    // and 2 ahead.
    const int K = int(blk.conv_dw_w->ne[0]), pad = (K - 1) / 2;
    Matrix dw(T, std::vector<double>(d));
    for (size_t t = 0; t < T; ++t) {
        for (size_t c = 0; c < d; ++c) {
            double s = b[c];
            for (int k = 0; k < K; ++k) {
                // Computed as signed, because t is unsigned and the position goes below zero at
                // the left edge.
                const long src = long(t) + k - pad;
                // Depthwise: channel c has its own K weights and reads only channel c, so there is
                // no sum over input channels.
                if (src >= 0 && src < long(T)) s += w[size_t(k) + size_t(K) * c] * glu[size_t(src)][c];
            }
            dw[t][c] = s;
        }
    }
    Matrix n = layer_norm(dw, blk.conv_ln_w, blk.conv_ln_b);
    for (auto& row : n) {
        for (double& v : row) v = silu(v);
    }
    return linear(n, blk.conv_pw2_w, blk.conv_pw2_b);
}

// Runs the whole encoder in plain loops and records the intermediate results. The tap names must
// equal the keys in compute(), because the comparison looks each one up there. Each block is half
// feed-forward, attention, convolution, half feed-forward and a closing norm.
std::map<std::string, Matrix> reference(const GigaamModel& m, const Matrix& mel) {
    const GigaamWeights& w = m.weights;
    std::map<std::string, Matrix> taps;
    Matrix x = subsample(subsample(mel, w.conv0_w, w.conv0_b), w.conv2_w, w.conv2_b);
    taps["enc.subsample.out"] = x;
    for (size_t i = 0; i < w.blocks.size(); ++i) {
        const GigaamBlock& b = w.blocks[i];
        const Matrix x1 = feed_forward(x, b.norm_ff1_w, b.norm_ff1_b, b.ff1_linear1_w, b.ff1_linear1_b,
                                       b.ff1_linear2_w, b.ff1_linear2_b);
        const Matrix x2 = add(x1, attention(layer_norm(x1, b.norm_attn_w, b.norm_attn_b), b, m.hparams.n_heads));
        const Matrix x3 = add(x2, conv_module(layer_norm(x2, b.norm_conv_w, b.norm_conv_b), b));
        const Matrix x4 = feed_forward(x3, b.norm_ff2_w, b.norm_ff2_b, b.ff2_linear1_w, b.ff2_linear1_b,
                                       b.ff2_linear2_w, b.ff2_linear2_b);
        x = layer_norm(x4, b.norm_out_w, b.norm_out_b);
        // Only the first block is tapped inside. When the final output differs, these taps show
        // which stage went wrong first.
        if (i == 0) {
            taps["enc.block.0.after_attn"] = x2;
            taps["enc.block.0.after_conv"] = x3;
            taps["enc.block.0.out"] = x;
        }
    }
    taps["rnnt.encoded"] = x;
    return taps;
}

// --- the graph -----------------------------------------------------------------

struct GraphResult {
    std::map<std::string, std::vector<float>> taps;  // [d, T, B] as laid out
    // Encoder frames of the padded batch, read from the graph's own tensor rather than computed,
    // so tests can check the subsampling with it.
    int T = 0;
    // Width of the mask after the first convolution; it stays 0 when the items have equal lengths
    // and no masks are built.
    int64_t s1_frames = 0;
};

// Builds and computes the encoder on the model's back ends; `mel` is
// mel-major per item, `frames` the valid count of each (the first is the width).
GraphResult compute(const GigaamModel& m, const std::vector<std::vector<float>>& mel, const std::vector<int>& frames,
                    const char* backend_name) {
    GraphResult result;
    // The last field sets no_alloc: the context holds only tensor descriptions, and the scheduler
    // provides the data buffers later.
    ggml_init_params params = {size_t(16) << 20, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    const int n = *std::max_element(frames.begin(), frames.end());
    const int B = int(mel.size());
    // Masks are requested only when some item is shorter than the longest. Lengths {100, 60} ask
    // for them, while a single item never does.
    const bool masks = std::any_of(frames.begin(), frames.end(), [&](int f) { return f != n; });
    GigaamEncoderGraph g = build_encoder_graph(ctx, m.weights, m.hparams, n, GGML_TYPE_F32, backend_name, B, masks);
    EXPECT_NE(g.graph, nullptr);
    std::map<std::string, ggml_tensor*> wanted = {{"enc.subsample.out", g.subsample_out},
                                                  {"enc.block.0.after_attn", g.block0_after_attn},
                                                  {"enc.block.0.after_conv", g.block0_after_conv},
                                                  {"enc.block.0.out", g.block0_out},
                                                  {"rnnt.encoded", g.encoded}};
    for (auto& [name, t] : wanted) {
        // Marking a tap as output must come before allocation. Otherwise the allocator may reuse
        // its buffer for a later node, and the read at the end would return other data. Taps are
        // null when the model has no blocks.
        if (t != nullptr) ggml_set_output(t);
    }
    std::vector<ggml_backend_t> backends = m.plan.backends;
    ggml_backend_sched_t sched = test_support::new_sched(backends.data(), int(backends.size()), 8192);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
    std::vector<float> packed;
    std::vector<int32_t> lengths(frames.begin(), frames.end());
    transcribe::pack_pad_channel_major(packed, mel, lengths, m.hparams.num_mels, n);
    // Inputs can be filled only after allocation, as the tensors have no memory before it.
    ggml_backend_tensor_set(g.mel_in, packed.data(), 0, packed.size() * sizeof(float));
    result.T = int(g.subsample_out->ne[1]);
    if (g.positions != nullptr) {
        std::vector<int32_t> pos(size_t(result.T));
        // Frame indices from 0, matching the t that rotate() uses for its angle.
        for (int t = 0; t < result.T; ++t) pos[size_t(t)] = t;
        ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    }
    if (masks) {
        result.s1_frames = g.mask_s1->ne[0];
        // The parameter named shift is a divisor: the formula is f / shift rounded up. A 60-frame
        // item has 30 valid frames at 2 and 15 at 4. Dividing once by 4 agrees with halving twice:
        // 13 gives 4 either way. The cap keeps a length within its mask.
        auto lens = [&](int shift, int64_t cap) {
            std::vector<int32_t> out;
            for (int f : frames) out.push_back(int32_t(std::min<int64_t>((f - 1) / shift + 1, cap)));
            return out;
        };
        transcribe::fill_valid_frame_mask(g.mask_s1, lens(2, g.mask_s1->ne[0]), int(g.mask_s1->ne[0]), B);
        transcribe::fill_valid_frame_mask(g.mask_s2, lens(4, g.mask_s2->ne[0]), int(g.mask_s2->ne[0]), B);
        transcribe::fill_keypad_mask(g.attn_pad_mask, lens(4, result.T), result.T, B);
        transcribe::fill_valid_frame_mask(g.conv_pad_mask, lens(4, result.T), result.T, B);
    }
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
    for (auto& [name, t] : wanted) {
        // A tap the graph lacks is left out of the map, not stored empty; the test without blocks
        // counts on that.
        if (t == nullptr) continue;
        std::vector<float> v(size_t(ggml_nelements(t)));
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        result.taps[name] = v;
    }
    // Frees the scheduler only after the taps are copied out, since it owns their buffers. The
    // back ends belong to the model and stay alive.
    ggml_backend_sched_free(sched);
    ggml_free(ctx);
    return result;
}

test_support::GigaamShape tiny_shape() {
    test_support::GigaamShape shape;
    // Two blocks, so that the output of one feeds the next, which the final tap then covers.
    shape.n_layers = 2;
    return shape;
}

std::vector<float> random_mel(int n_mels, int frames, uint32_t seed) {
    std::vector<float> mel = test_support::random_values(size_t(n_mels * frames), seed, 1.0f);
    for (float& v : mel) v *= 3.0f;
    return mel;
}

TEST(GigaamGraph, TapsMatchThePlainReference) {
    Model model(tiny_shape());
    const GigaamModel& m = model.get();
    // 13 is odd and halves to 7, also odd, so both convolutions read past the right edge as well
    // as the left. An even length would leave the right padding untested.
    const int n = 13, mels = m.hparams.num_mels;
    const std::vector<float> mel = random_mel(mels, n, 5);
    Matrix frames(static_cast<size_t>(n), std::vector<double>(static_cast<size_t>(mels)));
    for (int t = 0; t < n; ++t) {
        // Transposes: the mel is stored band after band, the reference takes frame by frame.
        for (int c = 0; c < mels; ++c) frames[size_t(t)][size_t(c)] = mel[size_t(c * n + t)];
    }
    const std::map<std::string, Matrix> want = reference(m, frames);
    const GraphResult got = compute(m, {mel}, {n}, "CPU");
    ASSERT_EQ(got.T, 4);
    // Walks the reference's taps, so one that the graph fails to deliver is a failure and not a
    // silent gap.
    for (const auto& [name, rows] : want) {
        ASSERT_TRUE(got.taps.count(name)) << name;
        const std::vector<float>& v = got.taps.at(name);
        ASSERT_EQ(v.size(), rows.size() * rows[0].size()) << name;
        double error = 0;
        for (size_t t = 0; t < rows.size(); ++t) {
            // Channels vary fastest in the graph's output, so frame t starts at t times the
            // channel count.
            for (size_t c = 0; c < rows[t].size(); ++c) error = std::max(error, std::abs(v[t * rows[t].size() + c] - rows[t][c]));
        }
        EXPECT_LT(error, 2e-4) << name;
    }
}

TEST(GigaamGraph, FlashAttentionEqualsTheExplicitProduct) {
    Model model(tiny_shape());
    const std::vector<float> mel = random_mel(8, 40, 9);
    const GraphResult plain = compute(model.get(), {mel}, {40}, "CPU");
    // The name reaches only build_encoder_graph, where it steers how attention is built. The
    // computation itself runs on the model's own back ends in both calls, so no GPU is needed.
    const GraphResult flash = compute(model.get(), {mel}, {40}, "GPU-like");
    const std::vector<float>& a = plain.taps.at("rnnt.encoded");
    const std::vector<float>& b = flash.taps.at("rnnt.encoded");
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-4) << i;
}

TEST(GigaamGraph, SubsamplingByFour) {
    Model model(tiny_shape());
    struct Case {
        int frames;
        int encoder_frames;
    };
    // The expected count is (n - 1) / 4 + 1. Lengths 4 and 5 lie on either side of a step: 4 goes
    // to 2 and 1, 5 goes to 3 and 2.
    for (const Case c : {Case{100, 25}, Case{1, 1}, Case{4, 1}, Case{5, 2}}) {
        EXPECT_EQ(compute(model.get(), {random_mel(8, c.frames, 1)}, {c.frames}, "CPU").T, c.encoder_frames)
            << c.frames;
    }
    // A padded batch of 100 and 60 frames: 50 after the first convolution.
    const GraphResult batch = compute(model.get(), {random_mel(8, 100, 1), random_mel(8, 60, 2)}, {100, 60}, "CPU");
    EXPECT_EQ(batch.s1_frames, 50);
    // The width follows the longest item; the 60-frame item is padded to it and has only 15 valid
    // frames.
    EXPECT_EQ(batch.T, 25);
}

TEST(GigaamGraph, BadArgumentsAndNoBlocks) {
    Model model(tiny_shape());
    test_support::LogCapture log;
    ggml_init_params params = {size_t(1) << 20, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    // Zero frames is the invalid argument here; the builder must answer with an empty struct and a
    // log line instead of a partial graph.
    const GigaamEncoderGraph empty = build_encoder_graph(ctx, model.get().weights, model.get().hparams, 0,
                                                         GGML_TYPE_F32, "CPU", 1, false);
    EXPECT_EQ(empty.graph, nullptr);
    EXPECT_EQ(empty.mel_in, nullptr);
    ggml_free(ctx);
    bool logged = false;
    // Compares only the start of the line, because the context's address that follows differs from
    // run to run.
    for (const auto& [level, line] : log.lines()) logged = logged || line.starts_with("gigaam encoder: invalid arg (ctx=");
    EXPECT_TRUE(logged);

    test_support::GigaamShape shape;
    shape.n_layers = 0;
    // Uses its own file name, since the first model is still loaded from graph.gguf.
    Model bare(shape, "bare.gguf");
    const GraphResult r = compute(bare.get(), {random_mel(8, 20, 3)}, {20}, "CPU");
    // Without blocks there is no encoded tap, but the subsampling still runs and can be read.
    EXPECT_EQ(r.taps.count("rnnt.encoded"), 0u);
    EXPECT_EQ(r.taps.count("enc.subsample.out"), 1u);
}

}  // namespace

namespace {

// The most blocks a file may ask for still fit the graph in a padded batch.
TEST(GigaamGraph, LargestBlockCountFitsTheGraph) {
    test_support::GigaamShape shape;
    // Taken from the loader's constant, so raising that limit also raises what this test has to
    // fit.
    shape.n_layers = transcribe::gigaam::k_max_encoder_blocks;
    Model model(shape, "deep.gguf");
    ggml_init_params params = {size_t(64) << 20, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    const GigaamEncoderGraph g =
        build_encoder_graph(ctx, model.get().weights, model.get().hparams, 20, GGML_TYPE_F32, "CPU", 2, true);
    ASSERT_NE(g.graph, nullptr);
    // The same number as the scheduler's capacity below and in compute(); the three must change
    // together.
    EXPECT_LE(ggml_graph_n_nodes(g.graph), 8192);
    std::vector<ggml_backend_t> backends = model.get().plan.backends;
    ggml_backend_sched_t sched = test_support::new_sched(backends.data(), int(backends.size()), 8192);
    // Allocation is enough to prove the fit, so nothing is computed and the inputs stay unset.
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
    ggml_backend_sched_free(sched);
    ggml_free(ctx);
}

}  // namespace
