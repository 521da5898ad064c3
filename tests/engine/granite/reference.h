// Plain C++ reference of the granite speech audio path, in doubles: a few
// loops per block, no tensor library.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace granite_reference {

using Matrix = std::vector<std::vector<double>>;  // [frame][channel]
using Values = std::vector<float>;

// w stored {in, out}: w[i + in * o]; b may be empty.
inline Matrix linear(const Matrix& x, const Values& w, const Values& b) {
    // The output width is derived from the weight size, so w must hold a whole number of rows of
    // `in` values. An empty x gives an empty result.
    const size_t in = x.empty() ? 0 : x[0].size(), out = in == 0 ? 0 : w.size() / in;
    Matrix y(x.size(), std::vector<double>(out, 0.0));
    for (size_t t = 0; t < x.size(); ++t) {
        for (size_t o = 0; o < out; ++o) {
            double s = b.empty() ? 0.0 : b[o];
            // The input index runs fastest: with in = 3, output 1 and input 2 read w[5].
            for (size_t i = 0; i < in; ++i) s += double(w[i + in * o]) * x[t][i];
            y[t][o] = s;
        }
    }
    return y;
}

inline Matrix layer_norm(const Matrix& x, const Values& w, const Values& b, double eps) {
    Matrix y = x;
    for (auto& row : y) {
        double mean = 0, var = 0;
        for (double v : row) mean += v;
        mean /= double(row.size());
        for (double v : row) var += (v - mean) * (v - mean);
        // Divides by n and not n - 1, as layer norm is defined.
        var /= double(row.size());
        for (size_t i = 0; i < row.size(); ++i) {
            // The epsilon sits inside the root, so a constant row gives zeros plus the bias
            // instead of a division by zero.
            row[i] = (row[i] - mean) / std::sqrt(var + eps) * w[i] + (b.empty() ? 0.0 : b[i]);
        }
    }
    return y;
}

// b needs at least the rows and channels of a; wb scales b, for residuals with a weight other than
// 1.
inline Matrix add(const Matrix& a, const Matrix& b, double wb = 1.0) {
    Matrix y = a;
    for (size_t t = 0; t < a.size(); ++t) {
        for (size_t i = 0; i < a[t].size(); ++i) y[t][i] += wb * b[t][i];
    }
    return y;
}

template <typename F>
Matrix map(Matrix x, F f) {
    for (auto& row : x) {
        for (double& v : row) v = f(v);
    }
    return x;
}

inline double silu(double v) { return v / (1 + std::exp(-v)); }
// The exact erf form; the tanh approximation would differ by more than rounding.
inline double gelu_erf(double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); }

inline void softmax(std::vector<double>& s) {
    // Subtracting the maximum keeps every exponent at or below 0, so exp cannot overflow and the
    // sum is at least 1. The row must not be empty.
    const double m = *std::max_element(s.begin(), s.end());
    double sum = 0;
    for (double& e : s) sum += (e = std::exp(e - m));
    for (double& e : s) e /= sum;
}

// Softmax attention of each query row over keys/values, heads of width d;
// rel(i, j, h) is added to the score before the 1/sqrt(d) scale (may be null).
template <typename Rel>
Matrix attend(const Matrix& q, const Matrix& k, const Matrix& v, size_t heads, const Rel& rel) {
    // The width must divide evenly by heads, or the leftover channels would stay 0 in the output.
    const size_t d = q[0].size() / heads;
    Matrix out(q.size(), std::vector<double>(q[0].size(), 0.0));
    for (size_t i = 0; i < q.size(); ++i) {
        for (size_t h = 0; h < heads; ++h) {
            std::vector<double> s(k.size());
            for (size_t j = 0; j < k.size(); ++j) {
                double dot = rel(i, j, h);
                for (size_t c = 0; c < d; ++c) dot += q[i][h * d + c] * k[j][h * d + c];
                s[j] = dot / std::sqrt(double(d));
            }
            softmax(s);
            for (size_t j = 0; j < k.size(); ++j) {
                for (size_t c = 0; c < d; ++c) out[i][h * d + c] += s[j] * v[j][h * d + c];
            }
        }
    }
    return out;
}

inline Matrix rows(const Matrix& x, size_t begin, size_t end) { return Matrix(x.begin() + long(begin), x.begin() + long(end)); }

struct ShawWeights {
    // kv holds the keys' outputs first and the values' after them. rel has 2 * max_pos + 1 rows of
    // one head's width, which is how the head width is found below.
    Values norm_w, norm_b, q, kv, rel, out_w, out_b;  // biases may be empty
};

// Block-local attention with relative-position rows max_pos + i - j, before the residual.
inline Matrix shaw_attention(const Matrix& x, const ShawWeights& w, size_t heads, size_t block, size_t max_pos) {
    const size_t E = x[0].size(), T = x.size(), hd = w.rel.size() / (2 * max_pos + 1);
    const Matrix y = layer_norm(x, w.norm_w, w.norm_b, 1e-5);
    const Matrix q = linear(y, w.q, {}), kv = linear(y, w.kv, {});
    Matrix k(T), v(T);
    for (size_t t = 0; t < T; ++t) {
        k[t].assign(kv[t].begin(), kv[t].begin() + long(q[0].size()));
        v[t].assign(kv[t].begin() + long(q[0].size()), kv[t].end());
    }
    Matrix out;
    // The last block may be short and is not padded: 10 frames in blocks of 4 give 4, 4 and 2.
    // Frames attend within their own block.
    for (size_t start = 0; start < T; start += block) {
        const size_t end = std::min(T, start + block);
        const Matrix qb = rows(q, start, end);
        auto rel = [&](size_t i, size_t j, size_t h) {
            double dot = 0;
            // The indices are local to the block. Adding max_pos first keeps the unsigned
            // difference from wrapping as long as block - 1 <= max_pos: with max_pos 6, i = 0 and
            // j = 2 read row 4, and i = 2 and j = 0 read row 8. The heads share one table.
            for (size_t c = 0; c < hd; ++c) dot += qb[i][h * hd + c] * double(w.rel[(max_pos + i - j) * hd + c]);
            return dot;
        };
        const Matrix a = attend(qb, rows(k, start, end), rows(v, start, end), heads, rel);
        out.insert(out.end(), a.begin(), a.end());
    }
    (void)E;
    return linear(out, w.out_w, w.out_b);
}

// Plain scaled dot-product attention. The inputs must already be projected, and no output
// projection is applied.
inline Matrix no_rel_attention(const Matrix& q, const Matrix& k, const Matrix& v, size_t heads) {
    return attend(q, k, v, heads, [](size_t, size_t, size_t) { return 0.0; });
}

}  // namespace granite_reference
