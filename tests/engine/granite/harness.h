// Helpers of the granite run and graph tests: run parameters, planted and
// random model files, sessions, test audio and the plain reference decoder
// of a loaded model.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "engine/granite/decoder_reference.h"
#include "ggml-backend.h"
#include "models/granite/granite.h"
#include "support/engine_handles.h"
#include "support/engine_threads.h"
#include "support/granite_fixture.h"
#include "transcribe.h"

namespace granite_harness {

inline const std::string k_space = "\xC4\xA0";  // byte-level blank
inline const std::vector<std::string> k_words = {"hello", k_space + "[T:45]", k_space + "world",
                                                 k_space + "[T:82]", k_space + "again"};
// The tagged answer of the prompt's example, then the end.
inline const std::vector<std::string> k_tagged = {"hello", k_space + "[T:45]", k_space + "world",
                                                  k_space + "[T:82]", "<|end_of_text|>"};

struct Planted {
    test_support::GraniteShape shape =
        test_support::planted_granite_shape(test_support::granite_planted_vocab(k_words));
    int32_t id(const std::string& piece) const { return shape.planted.id(piece); }
};

inline test_support::ModelPtr load_file(const test_support::GraniteShape& shape, const test_support::TensorFill& fill,
                                        const std::string& name) {
    test_support::GgufWriter w;
    test_support::add_granite_keys(w, shape);
    test_support::add_granite_tensors(w, shape, 13, fill);
    const std::string path = test_support::temp_path(name);
    EXPECT_TRUE(w.write(path));
    transcribe_model* raw = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &raw), TRANSCRIBE_OK);
    return test_support::ModelPtr(raw);
}

// A planted file whose chain runs from the prompt's last piece, the ':' of
// "ASSISTANT:", through `answer`; `successor` entries are added after it.
inline test_support::ModelPtr planted_model(const Planted& p, const std::vector<std::string>& answer,
                                            const std::string& name,
                                            const std::map<std::string, std::string>& loops = {}) {
    std::vector<int32_t> path;
    for (const std::string& piece : answer) path.push_back(p.id(piece));
    std::map<int32_t, int32_t> successor = test_support::chain(p.id(":"), path);
    for (const auto& [from, to] : loops) successor[p.id(from)] = p.id(to);
    return load_file(p.shape, test_support::granite_planted_fill(p.shape, successor), name);
}

inline test_support::SessionPtr session(transcribe_model* model, int32_t n_ctx = 0) {
    transcribe_session_params sp{};
    sp.struct_size = sizeof(sp);
    sp.n_threads = test_support::engine_threads();
    sp.n_ctx = n_ctx;
    transcribe_session* s = nullptr;
    EXPECT_EQ(transcribe_session_init(model, &sp, &s), TRANSCRIBE_OK);
    return test_support::SessionPtr(s);
}

inline std::vector<float> tone(int n) {
    std::vector<float> pcm(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) pcm[size_t(i)] = 0.1f * std::sin(0.05f * float(i)) + 0.02f * std::sin(0.9f * float(i));
    return pcm;
}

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
        d.layers.push_back({host_values(b.norm_attn), host_values(b.norm_ffn), host_values(b.q), host_values(b.k),
                            host_values(b.v), host_values(b.o), host_values(b.gate), host_values(b.up),
                            host_values(b.down)});
    }
    return d;
}

}  // namespace granite_harness
