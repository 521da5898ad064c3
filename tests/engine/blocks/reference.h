// Plain loop references of the encoder blocks, written from the formulas and
// independent of ggml. The block and pre-encoder references take any weight
// record whose members have the names of conformer::BlockView (or
// PreEncodeView) and hold their values in `v`; a block record also has
// `dims` (d, n_head, ff, kernel), `biases` and bias(member), null without
// biases. Activations are flat [features, T] per sequence,
// element (t, i) at t * features + i; a weight [in, out] holds (o, i) at
// o * in + i.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace block_ref {

using Vec = std::vector<float>;

inline float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}
inline float silu(float x) {
    return x * sigmoid(x);
}

// y = W x + b for T frames.
inline Vec linear(const Vec& w, const Vec* b, const Vec& x, int in, int out, int frames) {
    // Frames are independent, so callers also use this with frames that hold several packed heads
    // or a doubled output width. Sums run in double and are narrowed once per element, which keeps
    // the reference's own rounding well below the test tolerances.
    Vec y((size_t)out * frames);
    for (int t = 0; t < frames; ++t) {
        for (int o = 0; o < out; ++o) {
            double acc = b != nullptr ? (*b)[o] : 0.0;
            for (int i = 0; i < in; ++i) acc += (double)w[(size_t)o * in + i] * x[(size_t)t * in + i];
            y[(size_t)t * out + o] = (float)acc;
        }
    }
    return y;
}

// Normalizes each frame over its d features, then applies the scale w and the optional shift b.
// The variance divides by d, not d - 1, and eps sits inside the root: a frame {1, 3} has mean 2
// and variance 1 and becomes about {-1, 1}. A frame of equal values gives just the shift.
inline Vec layer_norm(const Vec& x, const Vec& w, const Vec* b, int d, int frames, double eps) {
    Vec y(x.size());
    for (int t = 0; t < frames; ++t) {
        double mean = 0, var = 0;
        for (int i = 0; i < d; ++i) mean += x[(size_t)t * d + i];
        mean /= d;
        for (int i = 0; i < d; ++i) {
            const double c = x[(size_t)t * d + i] - mean;
            var += c * c;
        }
        var /= d;
        for (int i = 0; i < d; ++i) {
            const double n = (x[(size_t)t * d + i] - mean) / std::sqrt(var + eps);
            y[(size_t)t * d + i] = (float)(n * w[i] + (b != nullptr ? (*b)[i] : 0.0));
        }
    }
    return y;
}

// The length comes from a, so b must hold at least as many values. scale_b serves the half-step
// feed-forward and the decoder's residual scale.
inline Vec add(const Vec& a, const Vec& b, float scale_b = 1.0f) {
    Vec y(a.size());
    for (size_t i = 0; i < a.size(); ++i) y[i] = a[i] + scale_b * b[i];
    return y;
}

// Frames [first, first + n) of a [d, T] sequence.
inline Vec frames_of(const Vec& x, int d, int first, int n) {
    return Vec(x.begin() + (size_t)first * d, x.begin() + (size_t)(first + n) * d);
}

// Time is the outer axis, so appending the vectors appends whole frames; both need the same
// feature width.
inline Vec concat_frames(const Vec& a, const Vec& b) {
    Vec y = a;
    y.insert(y.end(), b.begin(), b.end());
    return y;
}

// Per-channel correlation over time of x [d, T] with kernel (c, j) at
// c * k + j; `left` and `right` zero frames around x.
inline Vec depthwise_time(const Vec& x, const Vec& kernel, int d, int frames, int k, int left, int right) {
    // Left and right padding that sum to k - 1 keep the length: 5 frames with k = 9 and padding 8
    // and 0 give 5 + 8 - 9 + 1 = 5. An input too short for the kernel gives a negative count,
    // which is clamped before it becomes an unsigned size.
    const int out_len = frames + left + right - k + 1;
    Vec y((size_t)std::max(out_len, 0) * d, 0.0f);
    for (int t = 0; t < out_len; ++t) {
        for (int c = 0; c < d; ++c) {
            double acc = 0;
            for (int j = 0; j < k; ++j) {
                // Padding is not stored: a source index outside the sequence is skipped, which
                // equals adding zero.
                const int src = t + j - left;
                if (src >= 0 && src < frames) acc += (double)kernel[(size_t)c * k + j] * x[(size_t)src * d + c];
            }
            y[(size_t)t * d + c] = (float)acc;
        }
    }
    return y;
}

// Multi-head attention of queries over keys; score(h, i, j) gets `extra`
// added before the softmax of scale * score. Returns [hd * H, T_q].
inline Vec attention(const Vec& q, const Vec& k, const Vec& v, int d, int n_head, int t_q, int t_kv, float scale,
                     const std::function<double(int h, int i, int j)>& extra) {
    // Heads are slices of one frame: head h owns features h * hd to h * hd + hd - 1. d should be a
    // multiple of n_head.
    const int hd = d / n_head;
    Vec o((size_t)d * t_q, 0.0f);
    std::vector<double> p(t_kv);
    for (int h = 0; h < n_head; ++h) {
        for (int i = 0; i < t_q; ++i) {
            // Subtracting the largest score before exp keeps the exponent at or below zero, so it
            // can't overflow, and the softmax is unchanged. A key with score -infinity gets weight
            // 0. Each query needs at least one finite score, or the weights become NaN.
            double top = -std::numeric_limits<double>::infinity();
            for (int j = 0; j < t_kv; ++j) {
                double s = 0;
                for (int c = 0; c < hd; ++c) s += (double)q[(size_t)i * d + h * hd + c] * k[(size_t)j * d + h * hd + c];
                // `extra` is inside the scaled sum, so a finite additive mask is multiplied by
                // `scale` too; 0 and -infinity are unaffected.
                p[j] = scale * (s + extra(h, i, j));
                top = std::max(top, p[j]);
            }
            double sum = 0;
            for (int j = 0; j < t_kv; ++j) sum += (p[j] = std::exp(p[j] - top));
            for (int c = 0; c < hd; ++c) {
                double acc = 0;
                for (int j = 0; j < t_kv; ++j) acc += p[j] / sum * v[(size_t)j * d + h * hd + c];
                o[(size_t)i * d + h * hd + c] = (float)acc;
            }
        }
    }
    return o;
}

// ---- causal language-model layer ----

inline Vec rms_norm(const Vec& x, const Vec& w, int d, int frames, double eps) {
    // Divides by the root mean square without removing the mean: {3, 4} has mean square 12.5 and
    // becomes about {0.85, 1.13} before w. causal_layer also calls this per head by passing the
    // head width as d.
    Vec y(x.size());
    for (int t = 0; t < frames; ++t) {
        double ss = 0;
        for (int i = 0; i < d; ++i) ss += (double)x[(size_t)t * d + i] * x[(size_t)t * d + i];
        const double r = 1.0 / std::sqrt(ss / d + eps);
        for (int i = 0; i < d; ++i) y[(size_t)t * d + i] = (float)(x[(size_t)t * d + i] * r * w[i]);
    }
    return y;
}

// NEOX rotary of every head vector of width hd in x [hd * heads, frames].
inline void rope_neox(Vec& x, int hd, int heads, int frames, const std::vector<int>& pos, double theta) {
    // Feature i pairs with i + hd / 2, not with its neighbour, so hd must be even. With hd = 4 and
    // theta = 10000, pair 0 turns by pos radians and pair 1 by pos / 100. Position 0 leaves the
    // vector as it is. `pos` needs an entry per frame.
    for (int t = 0; t < frames; ++t) {
        for (int h = 0; h < heads; ++h) {
            float* v = &x[((size_t)t * heads + h) * hd];
            for (int i = 0; i < hd / 2; ++i) {
                const double angle = pos[t] * std::pow(theta, -2.0 * i / hd);
                // Both values are copied first because the next line overwrites v[i], which the
                // second result still needs.
                const double a = v[i], b = v[i + hd / 2];
                v[i] = (float)(a * std::cos(angle) - b * std::sin(angle));
                v[i + hd / 2] = (float)(a * std::sin(angle) + b * std::cos(angle));
            }
        }
    }
}

// One decoder layer's weights (ggml layouts); q_norm, k_norm, in_scale may be null.
struct CausalLayerRef {
    // head_dim stands by itself and need not equal n_embd / n_head. n_head should be a multiple of
    // n_head_kv, since query heads are split evenly over the key heads.
    int n_embd = 0, n_head = 0, n_head_kv = 0, head_dim = 0, n_ff = 0;
    double eps = 1e-6, theta = 10000.0;
    // The pointers are borrowed, so the vectors must outlive the call to causal_layer.
    const Vec *attn_norm = nullptr, *ffn_norm = nullptr, *wq = nullptr, *wk = nullptr, *wv = nullptr, *wo = nullptr;
    const Vec *q_norm = nullptr, *k_norm = nullptr, *gate_up = nullptr, *down = nullptr, *in_scale = nullptr;
    double attn_scale = 0.0;      // 0: 1/sqrt(head_dim)
    float residual_scale = 1.0f;  // on both branches
};

struct CausalLayerOut {
    Vec out;    // [n_embd, N]
    // Taken after the optional key norm and the rotation, while v below is the plain projection,
    // since values carry no position.
    Vec k_rot;  // [n_embd_kv, N], as the cache holds them
    Vec v;
};

// RMS norm, grouped-query attention (token i attends 0 .. i) with optional
// per-head q/k norms and NEOX rotary positions, SwiGLU over packed
// gate/up rows; residuals around both, each branch times residual_scale.
inline CausalLayerOut causal_layer(const CausalLayerRef& L, const Vec& x, int N, const std::vector<int>& pos) {
    const int hd = L.head_dim, q_dim = L.n_head * hd, kv_dim = L.n_head_kv * hd;
    const Vec h = rms_norm(x, *L.attn_norm, L.n_embd, N, L.eps);
    Vec q = linear(*L.wq, nullptr, h, L.n_embd, q_dim, N);
    Vec k = linear(*L.wk, nullptr, h, L.n_embd, kv_dim, N);
    Vec v = linear(*L.wv, nullptr, h, L.n_embd, kv_dim, N);
    // Treating the N * n_head head vectors as frames of width hd normalizes each head by itself
    // with the same hd weights. This comes before the rotation, which keeps vector lengths.
    if (L.q_norm != nullptr) q = rms_norm(q, *L.q_norm, hd, N * L.n_head, L.eps);
    if (L.k_norm != nullptr) k = rms_norm(k, *L.k_norm, hd, N * L.n_head_kv, L.eps);
    rope_neox(q, hd, L.n_head, N, pos, L.theta);
    rope_neox(k, hd, L.n_head_kv, N, pos, L.theta);
    // With 8 query heads and 2 key heads the group is 4: query heads 0 to 3 read key head 0, and 4
    // to 7 read key head 1.
    const int group = L.n_head / L.n_head_kv;
    Vec attn((size_t)q_dim * N, 0.0f);
    for (int hq = 0; hq < L.n_head; ++hq) {
        const int hk = hq / group;
        for (int i = 0; i < N; ++i) {
            // The causal mask is the size of this vector: token i scores keys 0 to i and later
            // keys don't enter the softmax. Token 0 attends to itself with weight 1.
            std::vector<double> p(i + 1);
            double top = -1e300, sum = 0;
            for (int j = 0; j <= i; ++j) {
                double s = 0;
                for (int e = 0; e < hd; ++e)
                    s += (double)q[(size_t)i * q_dim + hq * hd + e] * k[(size_t)j * kv_dim + hk * hd + e];
                // A head width of 64 gives the default factor 1 / 8.
                p[j] = s * (L.attn_scale > 0 ? L.attn_scale : 1.0 / std::sqrt((double)hd));
                top = std::max(top, p[j]);
            }
            for (double& value : p) sum += (value = std::exp(value - top));
            for (int e = 0; e < hd; ++e) {
                double acc = 0;
                for (int j = 0; j <= i; ++j) acc += p[j] / sum * v[(size_t)j * kv_dim + hk * hd + e];
                attn[(size_t)i * q_dim + hq * hd + e] = (float)acc;
            }
        }
    }
    // The attention output is q_dim wide and is projected back to n_embd before it can join the
    // residual.
    const Vec a = add(x, linear(*L.wo, nullptr, attn, q_dim, L.n_embd, N), L.residual_scale);
    Vec f = rms_norm(a, *L.ffn_norm, L.n_embd, N, L.eps);
    // The optional scale acts on the normalized input of the feed-forward, so the residual `a`
    // keeps its unscaled values.
    if (L.in_scale != nullptr) {
        for (int t = 0; t < N; ++t)
            for (int i = 0; i < L.n_embd; ++i) f[(size_t)t * L.n_embd + i] *= (*L.in_scale)[i];
    }
    const Vec g = linear(*L.gate_up, nullptr, f, L.n_embd, 2 * L.n_ff, N);
    // Each row of g holds n_ff gate values followed by n_ff up values. The gate half goes through
    // SiLU and multiplies the up half, so swapping the halves would change the result.
    Vec s((size_t)L.n_ff * N);
    for (int t = 0; t < N; ++t)
        for (int i = 0; i < L.n_ff; ++i)
            s[(size_t)t * L.n_ff + i] = silu(g[(size_t)t * 2 * L.n_ff + i]) * g[(size_t)t * 2 * L.n_ff + L.n_ff + i];
    return {add(a, linear(*L.down, nullptr, s, L.n_ff, L.n_embd, N), L.residual_scale), k, v};
}

// ---- conformer block ----


template <class W>
Vec ref_ff(const W& w, const Vec& x, int frames, bool second) {
    // One routine serves both feed-forward modules, and `second` selects the weights. It norms its
    // input itself, so callers pass the raw residual stream.
    const int d = w.dims.d, f = w.dims.ff;
    const W& b = w;
    const auto& nw = second ? b.ff2_norm_w : b.ff1_norm_w;
    const auto& nb = second ? b.ff2_norm_b : b.ff1_norm_b;
    const auto& w1 = second ? b.ff2_w1 : b.ff1_w1;
    const auto& b1 = second ? b.ff2_b1 : b.ff1_b1;
    const auto& w2 = second ? b.ff2_w2 : b.ff1_w2;
    const auto& b2 = second ? b.ff2_b2 : b.ff1_b2;
    Vec h = layer_norm(x, nw.v, w.bias(nb), d, frames, 1e-5);
    h = linear(w1.v, w.bias(b1), h, d, f, frames);
    for (float& v : h) v = silu(v);
    h = linear(w2.v, w.bias(b2), h, f, d, frames);
    // Half-step residual: the result is x + 0.5 * h, with x taken before the norm.
    return add(x, h, 0.5f);
}

// Where the positional rows sit relative to the queries and keys.
struct RefPositions {
    const Vec* table = nullptr;  // [d, n_pos]
    int n_pos = 0;
    // Rows run from the largest relative position downward. For 4 queries over the same 4 keys,
    // r_max = 3 and 7 rows cover 3 to -3, with distance 0 at row 3.
    int r_max = 0;      // relative position (query - key) of row 0
    // Nonzero when the keys start with earlier frames: after 2 cached frames, query 0 is key frame
    // 2.
    int q_offset = 0;   // frame index of query 0 among the keys
    // The band applies when both limits are zero or more; a negative value on either side turns it
    // off.
    int att_left = -1;  // band: keys outside [i - left, i + right] masked
    int att_right = -1;
    std::function<double(int i, int j)> mask;  // additive, may be empty
};

// Relative-position attention: the score is (q + u) . k + (q + v) . p, times 1 / sqrt(hd), where p
// is the projected row for the distance between query and key. Queries and keys may come from
// different sequences, which allows cached context.
template <class W>
Vec ref_attention(const W& w, const Vec& xq, int t_q, const Vec& xkv, int t_kv, const RefPositions& pos) {
    const int d = w.dims.d, n_head = w.dims.n_head, hd = d / n_head;
    Vec q = linear(w.q_w.v, w.bias(w.q_b), xq, d, d, t_q);
    const Vec k = linear(w.k_w.v, w.bias(w.k_b), xkv, d, d, t_kv);
    const Vec v = linear(w.v_w.v, w.bias(w.v_b), xkv, d, d, t_kv);
    const Vec p = linear(w.pos_w.v, nullptr, *pos.table, d, d, pos.n_pos);
    // The content bias goes into a copy because the positional term below needs the queries
    // without it.
    Vec q_u = q;
    for (int i = 0; i < t_q; ++i)
        for (int c = 0; c < d; ++c) q_u[(size_t)i * d + c] += w.pos_bias_u.v[c];
    auto extra = [&](int h, int i, int j) -> double {
        const int rel = pos.q_offset + i - j;
        const bool band = pos.att_left >= 0 && pos.att_right >= 0;
        // Keys outside the band return before the row lookup, so the table need not cover their
        // distances.
        if (band && (rel > pos.att_left || rel < -pos.att_right)) return -INFINITY;
        const int row = pos.r_max - rel;
        EXPECT_TRUE(row >= 0 && row < pos.n_pos) << "reference row " << row;
        double s = 0;
        for (int c = 0; c < hd; ++c) {
            const int e = h * hd + c;
            s += ((double)q[(size_t)i * d + e] + w.pos_bias_v.v[e]) * p[(size_t)row * d + e];
        }
        return s + (pos.mask ? pos.mask(i, j) : 0.0);
    };
    const Vec o = attention(q_u, k, v, d, n_head, t_q, t_kv, 1.0f / std::sqrt((float)hd), extra);
    return linear(w.o_w.v, w.bias(w.o_b), o, d, d, t_q);
}

struct RefConv {
    // Either value below zero selects symmetric padding of (k - 1) / 2 on both sides.
    int pad_left = -1, pad_right = -1;
    // This layout is the transpose of the activations, where features are contiguous within a
    // frame.
    const Vec* cache = nullptr;  // time-major [P, d]: (p, c) at c * P + p
    int cache_len = 0;
    const Vec* mask = nullptr;  // [T]
    // 1 selects a layer norm after the depthwise step; other values select a per-channel scale and
    // shift.
    int conv_norm = 0;
};

template <class W>
Vec ref_conv_module(const W& w, const Vec& x, int frames, const RefConv& o) {
    const int d = w.dims.d, k = w.dims.kernel;
    Vec y = linear(w.pw1_w.v, w.bias(w.pw1_b), x, d, 2 * d, frames);
    Vec t((size_t)d * frames);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < d; ++c) {
            // The mask acts after the gate and before the depthwise step, so padded frames can't
            // leak into their neighbours through the kernel.
            const float m = o.mask != nullptr ? (*o.mask)[i] : 1.0f;
            // Gated linear unit: the first d outputs are values and the next d their gates.
            t[(size_t)i * d + c] = y[(size_t)i * 2 * d + c] * sigmoid(y[(size_t)i * 2 * d + d + c]) * m;
        }
    int left = o.pad_left, right = o.pad_right;
    if (left < 0 || right < 0) left = right = (k - 1) / 2;
    int seq_len = frames;
    // The cache takes the place of the left zeros, so left drops to 0. With k = 9, padding 8 and
    // 0, 8 cached frames and 5 new ones, 13 frames go in and 13 - 9 + 1 = 5 come out. Symmetric
    // padding ignores the cache.
    if (left != right && o.cache != nullptr && left > 0) {
        Vec cached((size_t)o.cache_len * d);
        for (int p = 0; p < o.cache_len; ++p)
            for (int c = 0; c < d; ++c) cached[(size_t)p * d + c] = (*o.cache)[(size_t)c * o.cache_len + p];
        // Cached frames join after the gate and the mask, so they must already be gated
        // activations, oldest first.
        t = concat_frames(cached, t);
        seq_len += o.cache_len;
        left = 0;
    }
    Vec r = depthwise_time(t, w.dw_w.v, d, seq_len, k, left, right);
    const int out_len = (int)(r.size() / d);
    for (int i = 0; i < out_len; ++i)
        for (int c = 0; c < d; ++c) {
            float& v = r[(size_t)i * d + c];
            // The depthwise bias comes before either norm, as part of the convolution.
            if (w.biases) v += w.dw_b.v[c];
            if (o.conv_norm != 1) v = v * w.bn_scale.v[c] + w.bn_shift.v[c];
        }
    if (o.conv_norm == 1) r = layer_norm(r, w.conv_ln_w.v, w.bias(w.conv_ln_b), d, out_len, 1e-5);
    for (float& v : r) v = silu(v);
    return linear(w.pw2_w.v, w.bias(w.pw2_b), r, d, d, out_len);
}

// Runs the modules in order: half feed-forward, self-attention, convolution, half feed-forward,
// final norm. The feed-forward modules norm and add their own residual, while attention and
// convolution get both here. The convolution must return as many frames as it was given, since its
// output is added to x2.
template <class W>
Vec ref_block(const W& w, const Vec& x, int frames, const RefPositions& pos, const RefConv& conv) {
    const int d = w.dims.d;
    const Vec x1 = ref_ff(w, x, frames, false);
    const Vec n = layer_norm(x1, w.att_norm_w.v, w.bias(w.att_norm_b), d, frames, 1e-5);
    const Vec x2 = add(x1, ref_attention(w, n, frames, n, frames, pos));
    const Vec c = layer_norm(x2, w.conv_norm_w.v, w.bias(w.conv_norm_b), d, frames, 1e-5);
    const Vec x3 = add(x2, ref_conv_module(w, c, frames, conv));
    const Vec x4 = ref_ff(w, x3, frames, true);
    return layer_norm(x4, w.out_norm_w.v, w.bias(w.out_norm_b), d, frames, 1e-5);
}

// ---- 8x pre-encoder ----

// [C][T][F] feature maps.
struct Maps {
    // Frequency is contiguous, then time, then channel: with t = 4 and f = 2, element (1, 2, 1) is
    // at (1 * 4 + 2) * 2 + 1 = 13.
    int c = 0, t = 0, f = 0;
    Vec v;
    float at(int ci, int ti, int fi) const { return v[((size_t)ci * t + ti) * f + fi]; }
};

// Stride-s correlation; `before` zeros ahead of each axis, output length
// (L + before + after - K) / s + 1. depthwise: one input map per output.
inline Maps ref_conv(const Maps& in, const Vec& w, const Vec& b, int out_c, int k, int s, int before, int after,
              bool depthwise) {
    Maps out;
    out.c = out_c;
    // Time and frequency share the padding. A length of 16 with k = 3 and s = 2 gives (16 + 1 + 1
    // - 3) / 2 + 1 = 8, or 9 with two zeros ahead. The integer division drops a last step that
    // doesn't fit.
    out.t = (in.t + before + after - k) / s + 1;
    out.f = (in.f + before + after - k) / s + 1;
    out.v.assign((size_t)out.c * out.t * out.f, 0.0f);
    const int in_per_out = depthwise ? 1 : in.c;
    for (int o = 0; o < out.c; ++o)
        for (int ty = 0; ty < out.t; ++ty)
            for (int fx = 0; fx < out.f; ++fx) {
                double acc = b[o];
                for (int ii = 0; ii < in_per_out; ++ii) {
                    // Depthwise output o reads map o, while its kernel index ii stays 0, matching
                    // a weight with one input per output.
                    const int i = depthwise ? o : ii;
                    for (int kh = 0; kh < k; ++kh)
                        for (int kw = 0; kw < k; ++kw) {
                            const int st = ty * s + kh - before, sf = fx * s + kw - before;
                            // Positions in the padding count as zero and are skipped.
                            if (st < 0 || st >= in.t || sf < 0 || sf >= in.f) continue;
                            // The innermost kernel axis runs over frequency and the next over
                            // time, so a non-square pattern must not be transposed.
                            acc += (double)w[(((size_t)o * in_per_out + ii) * k + kh) * k + kw] * in.at(i, st, sf);
                        }
                }
                out.v[((size_t)o * out.t + ty) * out.f + fx] = (float)acc;
            }
    return out;
}

inline void relu_masked(Maps& m, const Vec* mask) {
    for (int c = 0; c < m.c; ++c)
        for (int t = 0; t < m.t; ++t)
            for (int f = 0; f < m.f; ++f) {
                float& v = m.v[((size_t)c * m.t + t) * m.f + f];
                v = std::max(v, 0.0f) * (mask != nullptr ? (*mask)[t] : 1.0f);
            }
}

// One sequence: mel (t, f) at f * T + t -> [d, T3].
template <class W>
Vec ref_pre_encode(const W& w, const Vec& mel, int frames, int n_mels, int channels, int d, bool causal,
                   const Vec* masks[3]) {
    Maps x{1, frames, n_mels, Vec((size_t)frames * n_mels)};
    // The mel input keeps each band's frames together, and this turns it into the frame-major
    // order of Maps.
    for (int t = 0; t < frames; ++t)
        for (int f = 0; f < n_mels; ++f) x.v[(size_t)t * n_mels + f] = mel[(size_t)f * frames + t];
    // Causal mode moves the padding on the frequency axis too, which is why it widens the
    // flattened features: 16 mels end at 3 instead of 2.
    const int before = causal ? 2 : 1, after = 1;
    x = ref_conv(x, w.conv0_w.v, w.conv0_b.v, channels, 3, 2, before, after, false);
    relu_masked(x, masks[0]);
    x = ref_conv(x, w.conv2_w.v, w.conv2_b.v, channels, 3, 2, before, after, true);
    // Depthwise and pointwise form one stage: there is no activation or mask between them, and the
    // 1x1 kernel keeps the size, so the second mask matches the length after conv2.
    x = ref_conv(x, w.conv3_w.v, w.conv3_b.v, channels, 1, 1, 0, 0, false);
    relu_masked(x, masks[1]);
    x = ref_conv(x, w.conv5_w.v, w.conv5_b.v, channels, 3, 2, before, after, true);
    x = ref_conv(x, w.conv6_w.v, w.conv6_b.v, channels, 1, 1, 0, 0, false);
    relu_masked(x, masks[2]);
    // Each frame lists channel 0's frequencies, then channel 1's, and so on. With 2 frequencies,
    // channel 1 at frequency 1 lands at index 3. The linear weights depend on this order.
    Vec flat((size_t)x.t * x.c * x.f);
    for (int t = 0; t < x.t; ++t)
        for (int c = 0; c < x.c; ++c)
            for (int f = 0; f < x.f; ++f) flat[((size_t)t * x.c + c) * x.f + f] = x.at(c, t, f);
    return linear(w.linear_w.v, &w.linear_b.v, flat, x.c * x.f, d, x.t);
}

}  // namespace block_ref
