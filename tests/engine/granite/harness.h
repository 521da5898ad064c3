// Helpers of the granite run and graph tests: run parameters and the plain
// reference decoder of a loaded model.
#pragma once

#include <vector>

#include "engine/granite/decoder_reference.h"
#include "ggml-backend.h"
#include "models/granite/granite.h"
#include "transcribe.h"

namespace granite_harness {

inline transcribe_run_params run_params(int task = TRANSCRIBE_TASK_TRANSCRIBE,
                                        int timestamps = TRANSCRIBE_TIMESTAMPS_NONE, const char* target = nullptr) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.task = task;
    p.timestamps = timestamps;
    p.target_language = target;
    return p;
}

// An F32 tensor's values.
inline std::vector<float> host_values(const ggml_tensor* t) {
    std::vector<float> v(size_t(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// The reference decoder with the model's numbers and weights (F32 matrices).
inline granite_reference::Decoder reference_of(const transcribe::granite::GraniteModel& m) {
    const auto& h = m.hparams;
    const auto& w = m.weights;
    granite_reference::Decoder d;
    d.heads = h.dec_n_heads;
    d.kv_heads = h.dec_n_kv_heads;
    d.head_dim = h.dec_head_dim;
    d.eps = h.dec_rms_norm_eps;
    d.theta = h.dec_rope_theta;
    d.embedding_multiplier = h.dec_embedding_multiplier;
    d.attention_multiplier = h.dec_attention_multiplier;
    d.residual_multiplier = h.dec_residual_multiplier;
    d.logits_scaling = h.dec_logits_scaling;
    d.token_embd = host_values(w.token_embd);
    d.output_norm = host_values(w.output_norm);
    d.head = host_values(w.output != nullptr ? w.output : w.token_embd);
    for (const auto& b : w.dec_blocks) {
        d.layers.push_back({host_values(b.attn_norm), host_values(b.ffn_norm), host_values(b.q), host_values(b.k),
                            host_values(b.v), host_values(b.o), host_values(b.ffn_gate), host_values(b.ffn_up),
                            host_values(b.ffn_down)});
    }
    return d;
}

}  // namespace granite_harness
