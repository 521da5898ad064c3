// Writing, loading and running small canary_qwen models in the family's tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "models/canary_qwen/canary_qwen.h"
#include "support/canary_qwen_fixture.h"
#include "support/engine_handles.h"
#include "support/engine_run.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "transcribe.h"

namespace canary_qwen_test {

using test_support::ModelPtr;
using test_support::SessionPtr;

struct Loaded {
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr model;
    std::vector<std::pair<transcribe_log_level, std::string>> lines;

    const transcribe::canary_qwen::CanaryQwenModel& cq() const {
        return *static_cast<const transcribe::canary_qwen::CanaryQwenModel*>(model.get());
    }
    int count(transcribe_log_level level, const std::string& text) const {
        int n = 0;
        for (const auto& [l, t] : lines) n += l == level && t == text ? 1 : 0;
        return n;
    }
    bool logged(const std::string& text) const { return count(TRANSCRIBE_LOG_ERROR, text) > 0; }
    // The error lines, for a failure message.
    std::string errors() const {
        std::string out;
        for (const auto& [l, t] : lines) out += l == TRANSCRIBE_LOG_ERROR ? t + "\n" : "";
        return out;
    }
};

// A model file: the shape's keys and tensors, then the edits.
struct ModelFile {
    test_support::CanaryQwenShape shape = test_support::small_canary_qwen_shape();
    std::function<void(test_support::GgufWriter&)> keys;  // after the shape's keys
    test_support::TensorFill fill;                         // before the plant and the defaults
    std::vector<std::string> drop;                         // tensors left out
    std::map<std::string, ggml_type> types;                // tensors stored in another type
    bool planted = false;
    std::map<int32_t, int32_t> successor;
    uint32_t seed = 7;

    std::string write(const std::string& name) const {
        test_support::GgufWriter w;
        test_support::add_canary_qwen_keys(w, shape);
        if (keys) keys(w);
        const test_support::TensorFill plant =
            planted ? test_support::planted_lm_fill(shape.lm, successor) : test_support::TensorFill{};
        const std::vector<test_support::TensorSpec> specs = test_support::canary_qwen_tensor_specs(shape);
        for (size_t i = 0; i < specs.size(); ++i) {
            test_support::TensorSpec spec = specs[i];
            bool dropped = false;
            for (const std::string& d : drop) dropped = dropped || d == spec.name;
            if (dropped) continue;
            if (auto it = types.find(spec.name); it != types.end()) spec.type = it->second;
            std::vector<float> values = fill ? fill(spec.name, spec.ne) : std::vector<float>{};
            if (values.empty() && plant) values = plant(spec.name, spec.ne);
            if (values.empty()) values = test_support::canary_qwen_default_values(spec, i, seed);
            w.add_tensor(spec.name, spec.type, spec.ne, values);
        }
        const std::string path = test_support::temp_path(name);
        EXPECT_TRUE(w.write(path));
        return path;
    }

    Loaded load(const std::string& name = "canary_qwen.gguf", const transcribe_model_load_params* params = nullptr) const {
        const std::string path = write(name);
        test_support::LogCapture log;
        transcribe_model* raw = nullptr;
        Loaded out;
        out.status = transcribe_model_load_file(path.c_str(), params, &raw);
        out.model.reset(raw);
        out.lines = log.lines();
        return out;
    }
};

inline int32_t piece(const test_support::CanaryQwenShape& s, const std::string& text) { return s.vocab.id(text); }

// A quiet tone of n samples at 16 kHz.
inline std::vector<float> tone(int n) {
    std::vector<float> pcm(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) pcm[static_cast<size_t>(i)] = 0.1f * std::sin(0.05f * static_cast<float>(i));
    return pcm;
}

inline SessionPtr session(transcribe_model* model, int32_t n_ctx = 0, int32_t precision = 0) {
    SessionPtr s = test_support::session_of(model, n_ctx, precision);
    EXPECT_NE(s, nullptr);
    return s;
}

// A planted file whose answer after the prompt's last piece is `answer`.
inline ModelFile planted(const std::vector<std::string>& answer) {
    ModelFile file;
    std::vector<int32_t> path;
    for (const std::string& p : answer) path.push_back(piece(file.shape, p));
    file.planted = true;
    file.successor = test_support::chain(piece(file.shape, "\xC4\x8A"), path);
    return file;
}

}  // namespace canary_qwen_test
