// Plain loop references of the encoder blocks, written from the formulas and
// independent of ggml. Activations are flat [features, T] per sequence,
// element (t, i) at t * features + i; a weight [in, out] holds (o, i) at
// o * in + i.
#pragma once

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

inline Vec add(const Vec& a, const Vec& b, float scale_b = 1.0f) {
    Vec y(a.size());
    for (size_t i = 0; i < a.size(); ++i) y[i] = a[i] + scale_b * b[i];
    return y;
}

// Frames [first, first + n) of a [d, T] sequence.
inline Vec frames_of(const Vec& x, int d, int first, int n) {
    return Vec(x.begin() + (size_t)first * d, x.begin() + (size_t)(first + n) * d);
}

inline Vec concat_frames(const Vec& a, const Vec& b) {
    Vec y = a;
    y.insert(y.end(), b.begin(), b.end());
    return y;
}

// Per-channel correlation over time of x [d, T] with kernel (c, j) at
// c * k + j; `left` and `right` zero frames around x.
inline Vec depthwise_time(const Vec& x, const Vec& kernel, int d, int frames, int k, int left, int right) {
    const int out_len = frames + left + right - k + 1;
    Vec y((size_t)std::max(out_len, 0) * d, 0.0f);
    for (int t = 0; t < out_len; ++t) {
        for (int c = 0; c < d; ++c) {
            double acc = 0;
            for (int j = 0; j < k; ++j) {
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
    const int hd = d / n_head;
    Vec o((size_t)d * t_q, 0.0f);
    std::vector<double> p(t_kv);
    for (int h = 0; h < n_head; ++h) {
        for (int i = 0; i < t_q; ++i) {
            double top = -std::numeric_limits<double>::infinity();
            for (int j = 0; j < t_kv; ++j) {
                double s = 0;
                for (int c = 0; c < hd; ++c) s += (double)q[(size_t)i * d + h * hd + c] * k[(size_t)j * d + h * hd + c];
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

}  // namespace block_ref
