// Plain loop reference of the moonshine encoder (stem, one-group GroupNorm,
// rotary encoder layers) over a file's tensor values, independent of ggml.
// Activations are frame-major: element (t, c) at t * channels + c.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "engine/moonshine_streaming/reference.h"

namespace moonshine_ref {

using block_ref::Vec;
using ms_ref::Values;

// One entry per convolution of the stem; encode reads indices 0 to 2 of each list, so each list
// needs three entries.
struct Stem {
    std::vector<int> channels, kernels, strides;
};

// Unpadded convolution, kernel [k, in, out] in ggml order.
inline Vec conv(const Vec& x, const Vec& w, const Vec* b, int in, int out, int frames, int k, int s, int& out_frames) {
    // Windows that would run past the end are dropped: 10 frames with k 3 and s 2 give (10 - 3) /
    // 2 + 1 = 4 outputs, starting at 0, 2, 4 and 6, and frame 9 is not read. The input needs at
    // least k frames.
    out_frames = (frames - k) / s + 1;
    Vec y(size_t(out_frames) * out);
    for (int t = 0; t < out_frames; ++t)
        for (int o = 0; o < out; ++o) {
            double acc = b != nullptr ? (*b)[size_t(o)] : 0.0;
            for (int j = 0; j < k; ++j)
                for (int c = 0; c < in; ++c) {
                    // In w the kernel position runs fastest, then the input channel, then the
                    // output channel, while x holds the channels of a frame side by side.
                    acc += double(w[size_t(j + k * (c + in * o))]) * x[size_t(t * s + j) * in + c];
                }
            y[size_t(t) * out + o] = float(acc);
        }
    return y;
}

inline float gelu(float x) { return ms_ref::gelu_erf(x); }

// Keeps the result of each stage, so that a comparison can show the first stage that differs. T1,
// T2 and T are the frame counts after the three convolutions.
struct Encoder {
    Vec conv1, groupnorm, conv2, conv3;  // frame-major
    std::vector<Vec> blocks;
    Vec final;
    int T1 = 0, T2 = 0, T = 0;
};

inline Encoder encode(const Values& w, const Stem& stem, int d, int n_heads, int F, int n_rot, float theta,
                      const Vec& pcm) {
    Encoder r;
    const auto& c = stem.channels;
    const auto& k = stem.kernels;
    const auto& s = stem.strides;
    r.conv1 = conv(pcm, w.at("enc.conv.0.weight"), nullptr, 1, c[0], int(pcm.size()), k[0], s[0], r.T1);
    for (float& v : r.conv1) v = std::tanh(v);
    // One group means a single mean and variance over all frames and channels of the clip, so both
    // loops must finish before a value is normalized.
    double mean = 0, var = 0;
    for (float v : r.conv1) mean += v;
    mean /= double(r.conv1.size());
    for (float v : r.conv1) var += (v - mean) * (v - mean);
    var /= double(r.conv1.size());
    r.groupnorm = r.conv1;
    const Vec& gw = w.at("enc.conv.norm.weight");
    const Vec& gb = w.at("enc.conv.norm.bias");
    for (int t = 0; t < r.T1; ++t)
        for (int ch = 0; ch < c[0]; ++ch) {
            float& v = r.groupnorm[size_t(t) * c[0] + ch];
            // The 1e-5 under the root keeps a constant signal, whose variance is 0, from dividing
            // by zero. Gain and bias are per channel.
            v = float((v - mean) / std::sqrt(var + 1e-5)) * gw[size_t(ch)] + gb[size_t(ch)];
        }
    r.conv2 =
        conv(r.groupnorm, w.at("enc.conv.1.weight"), &w.at("enc.conv.1.bias"), c[0], c[1], r.T1, k[1], s[1], r.T2);
    for (float& v : r.conv2) v = gelu(v);
    r.conv3 = conv(r.conv2, w.at("enc.conv.2.weight"), &w.at("enc.conv.2.bias"), c[1], c[2], r.T2, k[2], s[2], r.T);
    for (float& v : r.conv3) v = gelu(v);

    Vec x = r.conv3;
    const int T = r.T;
    const float scale = 1.0f / std::sqrt(float(d / n_heads));
    // The layer count comes from the names in w: the loop ends at the first missing block.
    for (int l = 0; w.count("enc.blocks." + std::to_string(l) + ".norm_attn.weight") != 0; ++l) {
        const std::string p = "enc.blocks." + std::to_string(l) + ".";
        auto lin = [&](const std::string& n, const Vec& in) {
            return block_ref::linear(w.at(p + n), nullptr, in, d, d, T);
        };
        const Vec h = ms_ref::ln(x, w.at(p + "norm_attn.weight"), d, T);
        Vec q = lin("attn.q.weight", h), kk = lin("attn.k.weight", h);
        // Position enters through queries and keys; the attention values stay unrotated.
        ms_ref::rope(q, d, n_heads, n_rot, theta, T);
        ms_ref::rope(kk, d, n_heads, n_rot, theta, T);
        // The zero mask lets each frame attend to the whole clip, ahead as well as behind.
        const Vec a = block_ref::attention(q, kk, lin("attn.v.weight", h), d, n_heads, T, T, scale,
                                           [](int, int, int) { return 0.0; });
        x = block_ref::add(x, lin("attn.out.weight", a));
        // This half normalizes x after the attention residual was added, so it must not reuse h.
        Vec u = block_ref::linear(w.at(p + "ffn.fc1.weight"), &w.at(p + "ffn.fc1.bias"),
                                  ms_ref::ln(x, w.at(p + "norm_ffn.weight"), d, T), d, F, T);
        for (float& v : u) v = gelu(v);
        x = block_ref::add(x, block_ref::linear(w.at(p + "ffn.fc2.weight"), &w.at(p + "ffn.fc2.bias"), u, F, d, T));
        r.blocks.push_back(x);
    }
    r.final = ms_ref::ln(x, w.at("enc.final_norm.weight"), d, T);
    return r;
}

}  // namespace moonshine_ref
