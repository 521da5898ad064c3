// A small model file of one family for its tests: the family's keys and
// tensors for a shape, with edits (extra keys, tensor values, tensors left
// out or stored in another type, a planted decoder), written and loaded
// through the C interface.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/engine_threads.h"
#include "support/engine_handles.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "support/sensevoice_fixture.h"
#include "transcribe.h"

namespace test_support {

// A load's status, the model (null on failure) and its log lines.
struct LoadedModel {
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr model;
    std::vector<std::string> errors;
    std::vector<std::pair<transcribe_log_level, std::string>> lines;  // every level

    bool logged(const std::string& text) const {
        for (const std::string& e : errors) {
            if (e == text) return true;
        }
        return false;
    }
    int count(transcribe_log_level level, const std::string& text) const {
        int n = 0;
        for (const auto& [l, t] : lines) n += l == level && t == text ? 1 : 0;
        return n;
    }
    // The error lines, for a failure message.
    std::string error_text() const {
        std::string out;
        for (const std::string& e : errors) out += e + "\n";
        return out;
    }
};

// The family's writers of a shape.
template <typename Shape>
struct FamilyWriters {
    void (*keys)(GgufWriter&, const Shape&);
    std::vector<TensorSpec> (*specs)(const Shape&);
    std::vector<float> (*defaults)(const TensorSpec&, size_t index, uint32_t seed);
    TensorFill (*plant)(const Shape&, const std::map<int32_t, int32_t>& successor);
};

template <typename Shape>
struct FamilyModelFile {
    FamilyWriters<Shape> writers;
    Shape shape;
    std::function<void(GgufWriter&)> keys;  // after the shape's keys
    std::function<void(std::vector<TensorSpec>&)> specs_edit;  // on the listed tensors (renames, shapes)
    TensorFill fill;                        // before the defaults (and the plant)
    std::vector<std::string> drop;          // tensors left out
    std::map<std::string, ggml_type> types;  // tensors stored in another type
    bool planted = false;
    std::map<int32_t, int32_t> successor;
    uint32_t seed = 7;

    std::string write(const std::string& name) const {
        GgufWriter w;
        writers.keys(w, shape);
        if (keys) keys(w);
        const TensorFill plant = planted ? writers.plant(shape, successor) : TensorFill{};
        std::vector<TensorSpec> specs = writers.specs(shape);
        if (specs_edit) specs_edit(specs);
        for (size_t i = 0; i < specs.size(); ++i) {
            TensorSpec spec = specs[i];
            bool dropped = false;
            for (const std::string& d : drop) dropped = dropped || d == spec.name;
            if (dropped) continue;
            if (auto it = types.find(spec.name); it != types.end()) spec.type = it->second;
            std::vector<float> values = fill ? fill(spec.name, spec.ne) : std::vector<float>{};
            if (values.empty() && plant) values = plant(spec.name, spec.ne);
            if (values.empty()) values = writers.defaults(spec, i, seed);
            w.add_tensor(spec.name, spec.type, spec.ne, values);
        }
        const std::string path = temp_path(name);
        EXPECT_TRUE(w.write(path));
        return path;
    }

    LoadedModel load(const std::string& name, const transcribe_model_load_params* params = nullptr) const {
        const std::string path = write(name);
        LogCapture log;
        transcribe_model* raw = nullptr;
        LoadedModel out;
        out.status = transcribe_model_load_file(path.c_str(), params, &raw);
        out.model.reset(raw);
        out.lines = log.lines();
        for (const auto& [level, text] : out.lines) {
            if (level == TRANSCRIBE_LOG_ERROR) out.errors.push_back(text);
        }
        return out;
    }
};

// Seeded random values (seed + index, within 0.5), batch-norm variances
// made positive: weights for a file whose tests only load it.
inline std::vector<float> random_load_values(const TensorSpec& spec, size_t index, uint32_t seed) {
    std::vector<float> v =
        random_values(static_cast<size_t>(element_count(spec.ne)), seed + static_cast<uint32_t>(index), 0.5f);
    if (spec.name.ends_with("running_var")) {
        for (float& x : v) x = std::abs(x) + 0.1f;
    }
    return v;
}

// True when an error line of `log` contains `text`.
inline bool logged_part(const LogCapture& log, const std::string& text) {
    for (const auto& [level, line] : log.lines()) {
        if (level == TRANSCRIBE_LOG_ERROR && line.find(text) != std::string::npos) return true;
    }
    return false;
}

// A key edit the family refuses with `message`.
struct RefusedKeys {
    const char* what;
    std::function<void(GgufWriter&)> edit;
    std::string message;
};

// Each row's edit on a fresh File (written as `name`): the load fails with
// status 4, no model and the row's message.
template <typename File>
void expect_keys_refused(const std::vector<RefusedKeys>& rows, const std::string& name) {
    for (const RefusedKeys& row : rows) {
        SCOPED_TRACE(row.what);
        File file;
        file.keys = row.edit;
        const auto l = file.load(name);
        EXPECT_EQ(l.status, TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_EQ(l.model, nullptr);
        EXPECT_TRUE(l.logged(row.message)) << (l.errors.empty() ? "no error" : l.errors.front());
    }
}

// A quiet tone of n samples at 16 kHz.
inline std::vector<float> quiet_tone(int n) {
    std::vector<float> pcm(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) pcm[static_cast<size_t>(i)] = 0.1f * std::sin(0.05f * static_cast<float>(i));
    return pcm;
}

// A session of one thread; a refused one fails the test.
inline SessionPtr checked_session(transcribe_model* model, int32_t n_ctx = 0, int32_t precision = 0) {
    transcribe_session_params p;
    transcribe_session_params_init(&p);
    p.n_threads = engine_threads();
    p.precision = precision;
    p.n_ctx = n_ctx;
    transcribe_session* s = nullptr;
    EXPECT_EQ(transcribe_session_init(model, &p, &s), TRANSCRIBE_OK);
    return SessionPtr(s);
}

}  // namespace test_support
