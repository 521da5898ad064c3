// Writing, loading and running small voxtral_realtime models in the
// family's tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "models/voxtral_realtime/voxtral_realtime.h"
#include "support/engine_handles.h"
#include "support/engine_threads.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "support/voxtral_realtime_fixture.h"
#include "transcribe.h"

namespace vxr_test {

using test_support::ModelPtr;
using test_support::SessionPtr;

struct Loaded {
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr model;
    std::vector<std::string> errors;

    const transcribe::voxtral_realtime::Model& vx() const {
        return *static_cast<const transcribe::voxtral_realtime::Model*>(model.get());
    }
    bool logged(const std::string& text) const {
        for (const std::string& e : errors) {
            if (e == text) return true;
        }
        return false;
    }
};

// A model file: the shape's keys and tensors, then the edits.
struct ModelFile {
    test_support::VoxtralRealtimeShape shape = test_support::small_voxtral_realtime_shape();
    std::function<void(test_support::GgufWriter&)> keys;  // after the shape's keys
    test_support::TensorFill fill;                         // before the defaults (and the plant)
    std::vector<std::string> drop;                         // tensors left out
    bool planted = false;
    std::map<int32_t, int32_t> successor;
    uint32_t seed = 7;

    std::string write(const std::string& name) const {
        test_support::GgufWriter w;
        test_support::add_voxtral_realtime_keys(w, shape);
        if (keys) keys(w);
        const test_support::TensorFill plant = planted ? test_support::voxtral_realtime_planted_fill(shape, successor)
                                                       : test_support::TensorFill{};
        const std::vector<test_support::TensorSpec> specs = test_support::voxtral_realtime_tensor_specs(shape);
        for (size_t i = 0; i < specs.size(); ++i) {
            const test_support::TensorSpec& spec = specs[i];
            bool dropped = false;
            for (const std::string& d : drop) dropped = dropped || d == spec.name;
            if (dropped) continue;
            std::vector<float> values = fill ? fill(spec.name, spec.ne) : std::vector<float>{};
            if (values.empty() && plant) values = plant(spec.name, spec.ne);
            if (values.empty()) values = test_support::voxtral_realtime_default_values(spec, i, seed);
            w.add_tensor(spec.name, spec.type, spec.ne, values);
        }
        const std::string path = test_support::temp_path(name);
        EXPECT_TRUE(w.write(path));
        return path;
    }

    Loaded load(const std::string& name = "voxtral_realtime.gguf") const {
        const std::string path = write(name);
        test_support::LogCapture log;
        transcribe_model* raw = nullptr;
        Loaded out;
        out.status = transcribe_model_load_file(path.c_str(), nullptr, &raw);
        out.model.reset(raw);
        for (const auto& [level, text] : log.lines()) {
            if (level == TRANSCRIBE_LOG_ERROR) out.errors.push_back(text);
        }
        return out;
    }
};

// A model whose greedy answer after the silent prompt is `answer`; the
// last piece chooses itself when it is not the end piece.
inline ModelFile planted(const std::vector<std::string>& answer) {
    ModelFile file;
    std::vector<int32_t> path;
    for (const std::string& p : answer) path.push_back(file.shape.id(p));
    file.planted = true;
    file.successor = test_support::chain(file.shape.pad_id(), path);
    return file;
}

// A quiet tone of n samples at 16 kHz.
inline std::vector<float> tone(int n) {
    std::vector<float> pcm(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) pcm[static_cast<size_t>(i)] = 0.1f * std::sin(0.05f * static_cast<float>(i));
    return pcm;
}

inline SessionPtr session(transcribe_model* model, int32_t precision = 0) {
    transcribe_session_params p{};
    p.struct_size = sizeof(p);
    p.n_threads = test_support::engine_threads();
    p.precision = precision;
    transcribe_session* s = nullptr;
    EXPECT_EQ(transcribe_session_init(model, &p, &s), TRANSCRIBE_OK);
    return SessionPtr(s);
}

inline transcribe_run_params run_params(int32_t draft_tokens = -1) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.draft_tokens = draft_tokens;
    return p;
}

inline transcribe::voxtral_realtime::Session& vx_session(transcribe_session* s) {
    return *static_cast<transcribe::voxtral_realtime::Session*>(s);
}

// True when a captured line contains `part`.
inline bool logged_part(const test_support::LogCapture& log, const std::string& part) {
    for (const auto& line : log.lines()) {
        if (line.second.find(part) != std::string::npos) return true;
    }
    return false;
}

const std::string k_hello = "\xC4\xA0" "hello", k_world = "\xC4\xA0" "world", k_again = "\xC4\xA0" "again";

}  // namespace vxr_test
