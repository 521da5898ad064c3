// The plain loop reference of an audio-LLM family's language model, from the
// weights its model holds: the prompt's embedding rows with the audio rows
// spliced in, every layer (block_ref::causal_layer), the final RMS norm and
// the head. Rows are flat [hidden, N].
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/audio_llm/decoder.h"
#include "engine/blocks/graph_harness.h"
#include "engine/blocks/reference.h"
#include "ggml.h"

namespace test_support {

// The embedding rows of `ids` from a table [hidden, vocab].
inline block_ref::Vec embedding_rows(const ggml_tensor* table, const std::vector<int32_t>& ids, int hidden) {
    const block_ref::Vec values = block_test::backend_values(table);
    block_ref::Vec out;
    for (int32_t id : ids) {
        out.insert(out.end(), values.begin() + long(id) * hidden, values.begin() + long(id + 1) * hidden);
    }
    return out;
}

// `rows` with `audio` written over them from row `at`.
inline block_ref::Vec spliced(block_ref::Vec rows, const block_ref::Vec& audio, int at, int hidden) {
    std::copy(audio.begin(), audio.end(), rows.begin() + long(at) * hidden);
    return rows;
}

struct CausalReference {
    std::vector<block_ref::Vec> blocks;  // each layer's output
    block_ref::Vec normed;               // after the final norm
    block_ref::Vec logits;               // [vocab, N]

    // The logits of row i.
    block_ref::Vec logits_of(int i, int vocab) const { return block_ref::frames_of(logits, vocab, i, 1); }
};

// The decoder over input rows `x` at positions 0 .. N-1, with the shape's
// scales (the rows times embedding_scale, the attention and residual
// scales in every layer, the logits times logits_scale). `ffn_norm(i)`, when
// set, gives layer i's FFN norm weight in place of the layer's own.
template <typename Layer>
CausalReference causal_reference(const transcribe::audio_llm::DecoderShape& s, const std::vector<Layer>& layers,
                                 const ggml_tensor* output_norm, const ggml_tensor* head, const block_ref::Vec& x,
                                 const std::function<block_ref::Vec(int)>& ffn_norm = {}) {
    using block_test::backend_values;
    const int E = s.hidden, N = static_cast<int>(x.size()) / E;
    std::vector<int> pos(static_cast<size_t>(N));
    for (int i = 0; i < N; ++i) pos[size_t(i)] = i;
    CausalReference r;
    block_ref::Vec h = x;
    for (float& v : h) v *= s.embedding_scale;
    for (size_t i = 0; i < layers.size(); ++i) {
        const transcribe::audio_llm::DecoderLayer& b = layers[i];
        const block_ref::Vec an = backend_values(b.norm_attn), wq = backend_values(b.q), wk = backend_values(b.k);
        const block_ref::Vec wv = backend_values(b.v), wo = backend_values(b.o), down = backend_values(b.down);
        const block_ref::Vec fn = ffn_norm ? ffn_norm(static_cast<int>(i)) : backend_values(b.norm_ffn);
        const block_ref::Vec qn = b.q_norm != nullptr ? backend_values(b.q_norm) : block_ref::Vec{};
        const block_ref::Vec kn = b.k_norm != nullptr ? backend_values(b.k_norm) : block_ref::Vec{};
        block_ref::Vec gate_up = backend_values(b.gate);
        const block_ref::Vec up = backend_values(b.up);
        gate_up.insert(gate_up.end(), up.begin(), up.end());
        block_ref::CausalLayerRef L;
        L.n_embd = E;
        L.n_head = s.n_heads;
        L.n_head_kv = s.n_kv_heads;
        L.head_dim = s.head_dim;
        L.n_ff = s.intermediate;
        L.eps = s.rms_norm_eps;
        L.theta = s.rope_theta;
        L.attn_norm = &an;
        L.ffn_norm = &fn;
        L.wq = &wq;
        L.wk = &wk;
        L.wv = &wv;
        L.wo = &wo;
        L.q_norm = b.q_norm != nullptr ? &qn : nullptr;
        L.k_norm = b.k_norm != nullptr ? &kn : nullptr;
        L.gate_up = &gate_up;
        L.down = &down;
        L.attn_scale = s.attention_scale;
        L.residual_scale = s.residual_scale;
        h = block_ref::causal_layer(L, h, N, pos).out;
        r.blocks.push_back(h);
    }
    r.normed = block_ref::rms_norm(h, backend_values(output_norm), E, N, s.rms_norm_eps);
    r.logits = block_ref::linear(backend_values(head), nullptr, r.normed, E, s.vocab_size, N);
    for (float& v : r.logits) v *= s.logits_scale;
    return r;
}

}  // namespace test_support
