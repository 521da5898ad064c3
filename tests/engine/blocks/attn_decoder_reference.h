// A plain loop reference of the shared cross-attention decoder
// (core/blocks/attn_decoder.h): embeddings with learned positions and their
// norm, pre-LN layers of causal self attention, cross attention over an
// encoder output and a ReLU or SiLU feed-forward, the final norm and the
// head (the token embedding when the head is tied), with every layer's
// output and the log-softmax scores.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/blocks/reference.h"

namespace attn_ref {

using block_ref::Vec;

struct Layer {
    Vec n1w, n1b, qw, qb, kw, kb, vw, vb, ow, ob;
    Vec n2w, n2b, cqw, cqb, ckw, ckb, cvw, cvb, cow, cob;
    Vec n3w, n3b, upw, upb, downw, downb;
};

struct Decoder {
    int d = 0, heads = 0, ff = 0, vocab = 0;
    bool relu = true;  // else SiLU
    Vec tok, pos;      // [d, vocab], [d, positions]
    Vec enw, enb, onw, onb;
    Vec hw, hb;  // hw empty: the head is tied to tok
    std::vector<Layer> layers;
};

struct Out {
    std::vector<Vec> layer_out;  // [d, N] after each layer
    Vec before_head;             // [d, N]
    Vec logits_raw;              // [vocab, N]
    Vec scores;                  // log-softmax of logits_raw
};

// The decoder over tokens at positions 0 .. N-1 (causal) and the encoder
// output enc [d, T_enc].
inline Out decode(const Decoder& m, const std::vector<int>& ids, const Vec& enc, int T_enc) {
    const int N = static_cast<int>(ids.size()), d = m.d;
    auto ln = [&](const Vec& x, const Vec& w, const Vec& b, int frames) {
        return block_ref::layer_norm(x, w, &b, d, frames, 1e-5);
    };
    auto lin = [](const Vec& w, const Vec& b, const Vec& x, int in, int out, int frames) {
        return block_ref::linear(w, &b, x, in, out, frames);
    };
    auto attention = [&](const Vec& q, const Vec& k, const Vec& v, int nq, int nk, const std::vector<int>& last) {
        return block_ref::attention(q, k, v, d, m.heads, nq, nk, 1.0f / std::sqrt(static_cast<float>(d / m.heads)),
                                    [&](int, int i, int j) {
                                        return j <= last[size_t(i)] ? 0.0 : -std::numeric_limits<double>::infinity();
                                    });
    };
    Vec x(size_t(d) * N);
    for (int t = 0; t < N; ++t) {
        for (int i = 0; i < d; ++i) {
            x[size_t(t) * d + i] = m.tok[size_t(ids[size_t(t)]) * d + i] + m.pos[size_t(t) * d + i];
        }
    }
    x = ln(x, m.enw, m.enb, N);
    std::vector<int> causal(static_cast<size_t>(N)), all(static_cast<size_t>(N), T_enc - 1);
    for (int t = 0; t < N; ++t) causal[size_t(t)] = t;
    Out out;
    for (const Layer& L : m.layers) {
        const Vec h = ln(x, L.n1w, L.n1b, N);
        const Vec a = attention(lin(L.qw, L.qb, h, d, d, N), lin(L.kw, L.kb, h, d, d, N), lin(L.vw, L.vb, h, d, d, N),
                                N, N, causal);
        const Vec x1 = block_ref::add(x, lin(L.ow, L.ob, a, d, d, N));
        const Vec h2 = ln(x1, L.n2w, L.n2b, N);
        const Vec c = attention(lin(L.cqw, L.cqb, h2, d, d, N), lin(L.ckw, L.ckb, enc, d, d, T_enc),
                                lin(L.cvw, L.cvb, enc, d, d, T_enc), N, T_enc, all);
        const Vec x2 = block_ref::add(x1, lin(L.cow, L.cob, c, d, d, N));
        Vec u = lin(L.upw, L.upb, ln(x2, L.n3w, L.n3b, N), d, m.ff, N);
        for (float& value : u) value = m.relu ? std::max(value, 0.0f) : block_ref::silu(value);
        x = block_ref::add(x2, lin(L.downw, L.downb, u, m.ff, d, N));
        out.layer_out.push_back(x);
    }
    out.before_head = ln(x, m.onw, m.onb, N);
    out.logits_raw = lin(m.hw.empty() ? m.tok : m.hw, m.hb, out.before_head, d, m.vocab, N);
    out.scores = out.logits_raw;
    for (int t = 0; t < N; ++t) {
        float* row = &out.scores[size_t(t) * m.vocab];
        const double top = *std::max_element(row, row + m.vocab);
        double sum = 0;
        for (int i = 0; i < m.vocab; ++i) sum += std::exp(row[i] - top);
        for (int i = 0; i < m.vocab; ++i) row[i] = static_cast<float>(row[i] - top - std::log(sum));
    }
    return out;
}

}  // namespace attn_ref
