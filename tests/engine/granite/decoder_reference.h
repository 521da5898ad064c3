// Plain C++ reference of the granite language model, in doubles: the four
// multipliers, grouped-query attention with NEOX rotary positions and the
// SwiGLU feed-forward, over the whole prompt (no cache).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/granite/reference.h"

namespace granite_reference {

struct DecoderLayer {
    Values attn_norm, ffn_norm, q, k, v, o, gate, up, down;  // matrices stored {in, out}
};

// Sizes and multipliers are not checked against each other: heads must be a multiple of kv_heads.
// attention_multiplier starts at 0, which makes the scores equal and the attention a plain
// average, so a caller has to set it.
struct Decoder {
    int heads = 0, kv_heads = 0, head_dim = 0;
    double eps = 1e-5, theta = 10000.0;
    double embedding_multiplier = 1, attention_multiplier = 0, residual_multiplier = 1, logits_scaling = 1;
    Values token_embd;  // [H, V]
    Values output_norm;
    Values head;  // [H, V]: the output weight or the token embedding
    std::vector<DecoderLayer> layers;
};

// The intermediate values in the order of computation, so a graph that differs can be traced to
// the first stage that is off. Layer outputs include both residual additions but not the final
// norm.
struct DecoderTaps {
    Matrix injected;            // before the embedding multiplier
    std::vector<Matrix> layers;  // each layer's output
    Matrix before_head;
    std::vector<double> logits;  // of the last position
};

inline Matrix rms_norm(const Matrix& x, const Values& w, double eps) {
    Matrix y = x;
    for (auto& row : y) {
        double ss = 0;
        for (double v : row) ss += v * v;
        // Divides by the root mean square without removing the mean: the row {3, 4} has mean
        // square 12.5 and becomes about {0.85, 1.13} before the weights. eps inside the root keeps
        // a row of zeros from dividing by zero.
        const double scale = 1.0 / std::sqrt(ss / double(row.size()) + eps);
        for (size_t i = 0; i < row.size(); ++i) row[i] *= scale * w[i];
    }
    return y;
}

// NEOX rotary of every head of width d at row t's position t.
inline void rope(Matrix& x, int heads, int d, double theta) {
    for (size_t t = 0; t < x.size(); ++t) {
        for (int h = 0; h < heads; ++h) {
            // The pair is i and i + d / 2, not two neighbours: width 4 pairs 0 with 2 and 1 with
            // 3. With theta = 10000 the second pair turns by t / 100. Row 0 is left as it is, and
            // d must be even or its last component would not be turned.
            for (int i = 0; i < d / 2; ++i) {
                const double angle = double(t) * std::pow(theta, -2.0 * i / d);
                double& a = x[t][size_t(h * d + i)];
                double& b = x[t][size_t(h * d + i + d / 2)];
                // Both new values are computed before either is written, since a and b refer to
                // the entries being replaced.
                const double ra = a * std::cos(angle) - b * std::sin(angle);
                const double rb = a * std::sin(angle) + b * std::cos(angle);
                a = ra;
                b = rb;
            }
        }
    }
}

inline Matrix decoder_layer(const Decoder& m, const DecoderLayer& L, const Matrix& x) {
    // Query heads share key/value heads in consecutive groups: 4 over 2 gives group = 2, so heads
    // 0 and 1 read g = 0 and heads 2 and 3 read g = 1. With 3 over 2 the group would be 1 and head
    // 2 would read past the end.
    const int d = m.head_dim, group = m.heads / m.kv_heads;
    const Matrix a = rms_norm(x, L.attn_norm, m.eps);
    Matrix q = linear(a, L.q, {}), k = linear(a, L.k, {});
    const Matrix v = linear(a, L.v, {});
    // Queries and keys are rotated, values are not. The row index serves as position, so x must
    // begin at the start of the prompt.
    rope(q, m.heads, d, m.theta);
    rope(k, m.kv_heads, d, m.theta);
    Matrix attn(x.size(), std::vector<double>(size_t(m.heads * d), 0.0));
    for (size_t i = 0; i < x.size(); ++i) {
        for (int h = 0; h < m.heads; ++h) {
            const int g = h / group;
            // Scores exist for positions 0 to i alone, which makes the attention causal without a
            // mask. Row 0 has a single score, whose softmax weight is 1.
            std::vector<double> s(i + 1);
            for (size_t j = 0; j <= i; ++j) {
                double dot = 0;
                for (int c = 0; c < d; ++c) dot += q[i][size_t(h * d + c)] * k[j][size_t(g * d + c)];
                // The multiplier stands where attention usually divides by the square root of the
                // head width.
                s[j] = dot * m.attention_multiplier;
            }
            softmax(s);
            for (size_t j = 0; j <= i; ++j) {
                for (int c = 0; c < d; ++c) attn[i][size_t(h * d + c)] += s[j] * v[j][size_t(g * d + c)];
            }
        }
    }
    Matrix y = add(x, linear(attn, L.o, {}), m.residual_multiplier);
    const Matrix b = rms_norm(y, L.ffn_norm, m.eps);
    Matrix f = linear(b, L.gate, {});
    const Matrix u = linear(b, L.up, {});
    for (size_t t = 0; t < f.size(); ++t) {
        // The gate passes through silu and scales up element by element, so both projections must
        // have the same width.
        for (size_t i = 0; i < f[t].size(); ++i) f[t][i] = silu(f[t][i]) * u[t][i];
    }
    return add(y, linear(f, L.down, {}), m.residual_multiplier);
}

// The prompt: embeddings of `prefix`, the audio rows, embeddings of `suffix`.
inline DecoderTaps decoder_reference(const Decoder& m, const std::vector<int32_t>& prefix, const Matrix& audio,
                                     const std::vector<int32_t>& suffix) {
    const size_t H = m.output_norm.size();
    // Cuts row id out of the flat table: with H = 4, id 2 is entries 8 to 11. The id is not
    // checked and must lie below the vocabulary size.
    auto embed = [&](int32_t id) {
        return std::vector<double>(m.token_embd.begin() + long(size_t(id) * H),
                                   m.token_embd.begin() + long(size_t(id + 1) * H));
    };
    DecoderTaps taps;
    for (int32_t id : prefix) taps.injected.push_back(embed(id));
    taps.injected.insert(taps.injected.end(), audio.begin(), audio.end());
    for (int32_t id : suffix) taps.injected.push_back(embed(id));
    // Applied after the audio rows are put in, so they are scaled like the token embeddings. Their
    // width must already be H.
    Matrix x = map(taps.injected, [&](double v) { return v * m.embedding_multiplier; });
    for (const DecoderLayer& L : m.layers) {
        x = decoder_layer(m, L, x);
        taps.layers.push_back(x);
    }
    taps.before_head = rms_norm(x, m.output_norm, m.eps);
    // Projects the last position alone, the one that predicts the next token. back() needs a
    // prompt of at least one row.
    const Matrix logits = linear({taps.before_head.back()}, m.head, {});
    taps.logits = logits[0];
    // A scaling of 0 or less leaves the logits undivided.
    if (m.logits_scaling > 0) {
        for (double& v : taps.logits) v /= m.logits_scaling;
    }
    return taps;
}

}  // namespace granite_reference
