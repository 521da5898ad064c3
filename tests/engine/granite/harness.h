// Helpers of the granite run and graph tests: run parameters, planted and
// random model files, sessions, test audio and the shared reference decoder
// over a loaded model.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "engine/granite/reference.h"
#include "ggml-backend.h"
#include "models/granite/granite.h"
#include "support/engine_handles.h"
#include "support/causal_reference.h"
#include "support/engine_threads.h"
#include "support/family_model_file.h"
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
    return test_support::checked_session(model, n_ctx);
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

// The shared causal reference of the model's decoder (its four multipliers
// included) over the embedding rows of `prefix`, the audio rows [H, n] and
// the rows of `suffix`; `injected`, when given, gets those rows before the
// embedding multiplier.
inline test_support::CausalReference reference_of(const transcribe::granite::GraniteModel& m,
                                                  const std::vector<int32_t>& prefix, const std::vector<float>& audio,
                                                  const std::vector<int32_t>& suffix,
                                                  std::vector<float>* injected = nullptr) {
    const int H = m.hparams.dec_hidden_size;
    const auto& w = m.weights;
    std::vector<float> rows = test_support::embedding_rows(w.token_embd, prefix, H);
    rows.insert(rows.end(), audio.begin(), audio.end());
    const std::vector<float> after = test_support::embedding_rows(w.token_embd, suffix, H);
    rows.insert(rows.end(), after.begin(), after.end());
    if (injected != nullptr) *injected = rows;
    return test_support::causal_reference(transcribe::granite::decoder_shape(m.hparams), w.dec_blocks, w.output_norm,
                                          w.output != nullptr ? w.output : w.token_embd, rows);
}

}  // namespace granite_harness
