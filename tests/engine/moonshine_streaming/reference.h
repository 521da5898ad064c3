// Plain loop reference of the moonshine_streaming encoder, adapter and
// decoder over a file's tensor values (name -> values in ggml order),
// independent of ggml. Activations are frame-major: element (t, i) at t * d + i.
#pragma once

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "engine/blocks/reference.h"

namespace ms_ref {

using block_ref::Vec;
using Values = std::map<std::string, Vec>;

// The field order is part of the contract: dims_of in run_test.cpp fills this by position, so
// swapping two ints compiles and silently feeds wrong sizes. windows holds two entries per encoder
// layer, left then right.
struct Dims {
    int L, E, n_enc_heads, enc_head_dim, F, D, n_dec_heads, G, V, n_rot;
    float cmvn_eps, theta;
    std::vector<int> windows;
};

// The exact form with erf, not the tanh approximation, which would add an error of its own to
// every comparison.
inline float gelu_erf(float x) { return 0.5f * x * (1.0f + std::erf(x / std::sqrt(2.0f))); }

// The norms carry a weight but no bias, hence the null pointer.
inline Vec ln(const Vec& x, const Vec& w, int d, int frames) { return block_ref::layer_norm(x, w, nullptr, d, frames, 1e-5); }

// A [d, T] time-major ggml dump ([T, d]: element (t, c) at c * T + t) as frame-major.
inline Vec from_time_major(const Vec& x, int d, int T) {
    // With d = 2 and T = 3, element (t 1, c 1) is read at 1 * 3 + 1 = 4 and written at 1 * 2 + 1 =
    // 3.
    Vec y(x.size());
    for (int c = 0; c < d; ++c)
        for (int t = 0; t < T; ++t) y[size_t(t) * d + c] = x[size_t(c) * T + t];
    return y;
}

// Stride-2 convolution with 4 zero frames before, kernel [5, in, out].
inline Vec causal_conv(const Vec& x, const Vec& w, const Vec& b, int in, int out, int frames, int& out_frames) {
    // Halves the frame count, rounding up: 31 frames give 30 / 2 + 1 = 16, and 16 give 15 / 2 + 1
    // = 8. At least one input frame is expected.
    out_frames = (frames + 4 - 5) / 2 + 1;
    Vec y(size_t(out_frames) * out);
    for (int t = 0; t < out_frames; ++t)
        for (int o = 0; o < out; ++o) {
            double acc = b[o];
            for (int k = 0; k < 5; ++k) {
                // Output t reads inputs 2t - 4 to 2t and nothing later, which keeps the
                // convolution causal. Output 0 sees only frame 0; the four sources before it are
                // the zero frames, skipped because they add nothing.
                const int src = 2 * t + k - 4;
                if (src < 0 || src >= frames) continue;
                // The kernel index runs fastest in the weight, then the input channel, then the
                // output channel, matching ggml order.
                for (int c = 0; c < in; ++c) acc += double(w[size_t(k + 5 * (c + in * o))]) * x[size_t(src) * in + c];
            }
            y[size_t(t) * out + o] = float(acc);
        }
    return y;
}

// Keeps the value after each stage so that a mismatch can be pinned to one step. linear and conv1
// are stored after their SiLU, while conv2 has no activation. N counts raw frames, N1 those after
// the first convolution and T those after the second.
struct Encoder {
    Vec cmvn, comp, linear, conv1, conv2;  // frame-major
    std::vector<Vec> blocks;
    Vec final;
    int N = 0, N1 = 0, T = 0;
};

// Expects pcm to be padded to a whole number of frames already, because N rounds down and a
// partial frame would not be encoded.
inline Encoder encode(const Values& w, const Dims& d, const Vec& pcm) {
    Encoder r;
    r.N = int(pcm.size()) / d.L;
    r.cmvn.resize(pcm.size());
    for (int t = 0; t < r.N; ++t) {
        // Each frame is normalized by its own mean and population variance (divided by L, not L -
        // 1), so no state passes between frames.
        double mean = 0, var = 0;
        for (int i = 0; i < d.L; ++i) mean += pcm[size_t(t) * d.L + i];
        mean /= d.L;
        for (int i = 0; i < d.L; ++i) var += std::pow(pcm[size_t(t) * d.L + i] - mean, 2);
        var /= d.L;
        // The epsilon sits inside the square root, so a constant frame, whose variance is 0, still
        // divides by a positive number and comes out as zeros.
        for (int i = 0; i < d.L; ++i)
            r.cmvn[size_t(t) * d.L + i] = float((pcm[size_t(t) * d.L + i] - mean) / std::sqrt(var + d.cmvn_eps));
    }
    // The gain is stored as its logarithm, a single value, so it is positive whatever was learned.
    const float k = std::exp(w.at("enc.embedder.comp.log_k")[0]);
    r.comp = r.cmvn;
    for (float& v : r.comp) v = std::asinh(v * k);
    r.linear = block_ref::linear(w.at("enc.embedder.linear.weight"), nullptr, r.comp, d.L, d.E, r.N);
    for (float& v : r.linear) v = block_ref::silu(v);
    r.conv1 = causal_conv(r.linear, w.at("enc.embedder.conv1.weight"), w.at("enc.embedder.conv1.bias"), d.E, 2 * d.E,
                          r.N, r.N1);
    for (float& v : r.conv1) v = block_ref::silu(v);
    r.conv2 = causal_conv(r.conv1, w.at("enc.embedder.conv2.weight"), w.at("enc.embedder.conv2.bias"), 2 * d.E, d.E,
                          r.N1, r.T);
    // The attention width is heads times head width and need not equal E; attn.out maps it back
    // before the residual sum.
    const int T = r.T, Hq = d.n_enc_heads * d.enc_head_dim;
    Vec x = r.conv2;
    // The layer count comes from the window list, two entries per layer, not from the weight
    // names.
    for (size_t l = 0; l * 2 < d.windows.size(); ++l) {
        const std::string p = "enc.blocks." + std::to_string(l) + ".";
        const int left = d.windows[2 * l], right = d.windows[2 * l + 1];
        const Vec h = ln(x, w.at(p + "norm_attn.weight"), d.E, T);
        auto proj = [&](const char* n) { return block_ref::linear(w.at(p + n), nullptr, h, d.E, Hq, T); };
        const Vec a = block_ref::attention(proj("attn.q.weight"), proj("attn.k.weight"), proj("attn.v.weight"), Hq,
                                           d.n_enc_heads, T, T, 1.0f / std::sqrt(float(d.enc_head_dim)),
                                           [&](int, int i, int j) {
                                               // Both bounds are strict, so left and right each
                                               // count the frame itself. With left 2 and right 1,
                                               // frame 5 sees frames 4 and 5 only.
                                               return i - left < j && j < i + right ? 0.0 : -INFINITY;
                                           });
        // The sum takes x as it was before the norm; adding to h instead would lose the residual
        // path.
        x = block_ref::add(x, block_ref::linear(w.at(p + "attn.out.weight"), nullptr, a, Hq, d.E, T));
        Vec f = block_ref::linear(w.at(p + "ffn.fc1.weight"), &w.at(p + "ffn.fc1.bias"),
                                  ln(x, w.at(p + "norm_ffn.weight"), d.E, T), d.E, d.F, T);
        for (float& v : f) v = gelu_erf(v);
        x = block_ref::add(x, block_ref::linear(w.at(p + "ffn.fc2.weight"), &w.at(p + "ffn.fc2.bias"), f, d.F, d.E, T));
        r.blocks.push_back(x);
    }
    r.final = ln(x, w.at("enc.final_norm.weight"), d.E, T);
    return r;
}

// Frames plus the learned positions first_pos ..
inline Vec adapt(const Values& w, const Dims& d, const Vec& frames, int first_pos) {
    // Works at encoder width E. Where the decoder width differs, the caller applies the adapter
    // projection to the result afterwards. first_pos plus the frame count must stay within the
    // position table, as nothing here checks it.
    Vec y = frames;
    const Vec& pos = w.at("adapter.pos_emb.weight");
    for (size_t i = 0; i < y.size(); ++i) y[i] += pos[size_t(first_pos) * d.E + i];
    return y;
}

// Rotary positions in adjacent pairs over the first n_rot values of each head.
inline void rope(Vec& x, int d, int n_heads, int n_rot, float theta, int frames) {
    const int hd = d / n_heads;
    for (int t = 0; t < frames; ++t)
        for (int h = 0; h < n_heads; ++h)
            for (int i = 0; 2 * i < n_rot; ++i) {
                // Pair 0 turns by t radians and later pairs turn more slowly; for n_rot = 6, pair
                // 1 uses theta to the power -2/6. Frame 0 has angle 0 and stays unchanged. n_rot
                // must be even and no larger than the head width.
                const double angle = t * std::pow(double(theta), -2.0 * i / n_rot);
                float* pair = &x[size_t(t) * d + size_t(h) * hd + 2 * i];
                // Both values are copied first because the second assignment still needs the old
                // pair[0].
                const double a = pair[0], b = pair[1];
                pair[0] = float(a * std::cos(angle) - b * std::sin(angle));
                pair[1] = float(a * std::sin(angle) + b * std::cos(angle));
            }
}

struct Decoder {
    std::vector<Vec> blocks;  // per layer, [D, N]
    Vec out_before_head;
    Vec logits;  // log-softmax, [V, N]
};

// Tokens at positions 0 .. N - 1 (causal) over the adapted frames A [D, T].
inline Decoder decode(const Values& w, const Dims& d, const std::vector<int>& ids, const Vec& A, int T) {
    const int N = int(ids.size()), D = d.D;
    Vec x(size_t(D) * N);
    const Vec& emb = w.at("dec.token_embd.weight");
    for (int t = 0; t < N; ++t)
        for (int i = 0; i < D; ++i) x[size_t(t) * D + i] = emb[size_t(ids[t]) * D + i];
    // The integer division gives the width of one head, and the same scale serves self and cross
    // attention.
    const float scale = 1.0f / std::sqrt(float(D / d.n_dec_heads));
    Decoder r;
    // Layers are found by probing for their norm weight, so the loop ends at the first index
    // missing from the values.
    for (int l = 0; w.count("dec.blocks." + std::to_string(l) + ".norm_self.weight") != 0; ++l) {
        const std::string p = "dec.blocks." + std::to_string(l) + ".";
        auto lin = [&](const std::string& n, const Vec& in, int frames) {
            return block_ref::linear(w.at(p + n), nullptr, in, D, D, frames);
        };
        const Vec h = ln(x, w.at(p + "norm_self.weight"), D, N);
        Vec q = lin("self_attn.q.weight", h, N), k = lin("self_attn.k.weight", h, N);
        // Only self-attention queries and keys are rotated. The values, and the whole of cross
        // attention, carry no rotary position.
        rope(q, D, d.n_dec_heads, d.n_rot, d.theta, N);
        rope(k, D, d.n_dec_heads, d.n_rot, d.theta, N);
        const Vec a = block_ref::attention(q, k, lin("self_attn.v.weight", h, N), D, d.n_dec_heads, N, N, scale,
                                           [](int, int i, int j) { return j <= i ? 0.0 : -INFINITY; });
        x = block_ref::add(x, lin("self_attn.out.weight", a, N));
        const Vec h2 = ln(x, w.at(p + "norm_cross.weight"), D, N);
        // Keys and values come from the adapted frames without a norm, and every token may see all
        // T frames.
        const Vec c = block_ref::attention(lin("cross_attn.q.weight", h2, N), lin("cross_attn.k.weight", A, T),
                                           lin("cross_attn.v.weight", A, T), D, d.n_dec_heads, N, T, scale,
                                           [](int, int, int) { return 0.0; });
        x = block_ref::add(x, lin("cross_attn.out.weight", c, N));
        const Vec u = block_ref::linear(w.at(p + "ffn.fc1.weight"), &w.at(p + "ffn.fc1.bias"),
                                        ln(x, w.at(p + "norm_ffn.weight"), D, N), D, 2 * d.G, N);
        // fc1 yields 2G values per token: the first G are the content, the last G the gate. With G
        // = 10, output 0 is u[0] * silu(u[10]).
        Vec gated(size_t(d.G) * N);
        for (int t = 0; t < N; ++t)
            for (int i = 0; i < d.G; ++i)
                gated[size_t(t) * d.G + i] =
                    block_ref::silu(u[size_t(t) * 2 * d.G + d.G + i]) * u[size_t(t) * 2 * d.G + i];
        x = block_ref::add(x, block_ref::linear(w.at(p + "ffn.fc2.weight"), &w.at(p + "ffn.fc2.bias"), gated, d.G, D, N));
        r.blocks.push_back(x);
    }
    r.out_before_head = ln(x, w.at("dec.final_norm.weight"), D, N);
    r.logits = block_ref::linear(w.at("dec.lm_head.weight"), nullptr, r.out_before_head, D, d.V, N);
    for (int t = 0; t < N; ++t) {
        // Subtracting the largest logit first keeps exp from overflowing. Logits {1000, 1000}
        // become exp(0) + exp(0) = 2, so each ends at -log 2, about -0.693.
        double top = -INFINITY, sum = 0;
        for (int v = 0; v < d.V; ++v) top = std::max(top, double(r.logits[size_t(t) * d.V + v]));
        for (int v = 0; v < d.V; ++v) sum += std::exp(r.logits[size_t(t) * d.V + v] - top);
        for (int v = 0; v < d.V; ++v) r.logits[size_t(t) * d.V + v] -= float(top + std::log(sum));
    }
    return r;
}

}  // namespace ms_ref
