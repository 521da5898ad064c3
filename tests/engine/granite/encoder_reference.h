// Plain C++ reference of one granite conformer layer over a loaded model's
// weights (read back from the back end), shared by both granite families'
// graph tests.
#pragma once

#include <cmath>
#include <vector>

#include "engine/granite/reference.h"
#include "ggml-backend.h"
#include "models/granite/granite.h"

namespace granite_reference {

// Goes through the back end because t->data need not be readable from the host. The byte count
// assumes a contiguous F32 tensor; another type would be read as wrong floats.
inline Values host(const ggml_tensor* t) {
    Values v(size_t(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

inline Matrix feed_forward(const Matrix& x, const ggml_tensor* nw, const ggml_tensor* nb, const ggml_tensor* up_w,
                           const ggml_tensor* up_b, const ggml_tensor* down_w, const ggml_tensor* down_b) {
    // Norm, widening, silu and narrowing, in that order. The residual is added at half weight and
    // from the input before the norm.
    const Matrix h = map(linear(layer_norm(x, host(nw), host(nb), 1e-5), host(up_w), host(up_b)), silu);
    return add(x, linear(h, host(down_w), host(down_b)), 0.5);
}

// Returns the branch without its residual, unlike feed_forward; encoder_layer adds it.
inline Matrix conv_module(const Matrix& x, const transcribe::granite::GraniteEncBlock& b) {
    const Matrix g = linear(layer_norm(x, host(b.norm_conv_w), host(b.norm_conv_b), 1e-5), host(b.pw1_w), host(b.pw1_b));
    const size_t T = x.size(), X = g[0].size() / 2;
    Matrix glu(T, std::vector<double>(X));
    for (size_t t = 0; t < T; ++t) {
        // The first projection gives 2 * X channels: the first X are the signal and the sigmoid of
        // the other X is its gate, so a gate input of 0 lets half of the signal through.
        for (size_t c = 0; c < X; ++c) glu[t][c] = g[t][c] / (1 + std::exp(-g[t][X + c]));
    }
    const Values w = host(b.dw_w), gamma = host(b.bn_w), beta = host(b.bn_b), mean = host(b.bn_mean),
                 var = host(b.bn_var);
    // For an odd K the window is centred on t: K = 5 gives pad = 2.
    const long K = long(b.dw_w->ne[0]), pad = (K - 1) / 2;
    Matrix h(T, std::vector<double>(X));
    for (size_t t = 0; t < T; ++t) {
        for (size_t c = 0; c < X; ++c) {
            double s = 0;
            for (long k = 0; k < K; ++k) {
                const long src = long(t) + k - pad;
                // Frames outside the sequence count as zeros: at t = 0 with K = 5, src runs from
                // -2 to 2 and the first two terms drop out.
                if (src >= 0 && src < long(T)) s += w[size_t(k) + size_t(K) * c] * glu[size_t(src)][c];
            }
            // Batch norm with the stored statistics, written as a scale and a shift: gamma * (s -
            // mean) / sqrt(var + 1e-5) + beta equals s * scale + (beta - mean * scale). Nothing is
            // estimated from the input.
            const double scale = gamma[c] / std::sqrt(double(var[c]) + 1e-5);
            h[t][c] = silu(s * scale + (beta[c] - mean[c] * scale));
        }
    }
    return linear(h, host(b.pw2_w), host(b.pw2_b));
}

// The state after each sub-module of one layer.
struct LayerSteps {
    // The four post states include their residuals; out is post_ff2 after the closing layer norm.
    Matrix post_ff1, post_attn, post_conv, post_ff2, out;
};

inline LayerSteps encoder_layer(const Matrix& x, const transcribe::granite::GraniteEncBlock& b, size_t heads,
                                size_t block, size_t max_pos) {
    LayerSteps r;
    r.post_ff1 = feed_forward(x, b.norm_ff1_w, b.norm_ff1_b, b.ff1_up_w, b.ff1_up_b, b.ff1_down_w, b.ff1_down_b);
    const ShawWeights sw{host(b.norm_attn_w), host(b.norm_attn_b), host(b.attn_q_w),  host(b.attn_kv_w),
                         host(b.attn_rel_pos_emb), host(b.attn_out_w), host(b.attn_out_b)};
    // shaw_attention is given the norm weights and returns its branch alone, so the residual is
    // added here at full weight, as for the convolution. The two feed-forward steps already hold
    // theirs; another add would count the input twice.
    r.post_attn = add(r.post_ff1, shaw_attention(r.post_ff1, sw, heads, block, max_pos));
    r.post_conv = add(r.post_attn, conv_module(r.post_attn, b));
    r.post_ff2 = feed_forward(r.post_conv, b.norm_ff2_w, b.norm_ff2_b, b.ff2_up_w, b.ff2_up_b, b.ff2_down_w,
                              b.ff2_down_b);
    r.out = layer_norm(r.post_ff2, host(b.norm_post_w), host(b.norm_post_b), 1e-5);
    return r;
}

}  // namespace granite_reference
