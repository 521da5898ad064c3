// A small model file of one family for its tests: the family's keys and
// tensors for a shape, with edits (extra keys, tensor values, tensors left
// out, a planted decoder), written and loaded through the C interface.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/engine_handles.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "support/sensevoice_fixture.h"
#include "transcribe.h"

namespace test_support {

// A load's status, the model (null on failure) and its error lines.
struct LoadedModel {
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr model;
    std::vector<std::string> errors;

    bool logged(const std::string& text) const {
        for (const std::string& e : errors) {
            if (e == text) return true;
        }
        return false;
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
    TensorFill fill;                        // before the defaults (and the plant)
    std::vector<std::string> drop;          // tensors left out
    bool planted = false;
    std::map<int32_t, int32_t> successor;
    uint32_t seed = 7;

    std::string write(const std::string& name) const {
        GgufWriter w;
        writers.keys(w, shape);
        if (keys) keys(w);
        const TensorFill plant = planted ? writers.plant(shape, successor) : TensorFill{};
        const std::vector<TensorSpec> specs = writers.specs(shape);
        for (size_t i = 0; i < specs.size(); ++i) {
            const TensorSpec& spec = specs[i];
            bool dropped = false;
            for (const std::string& d : drop) dropped = dropped || d == spec.name;
            if (dropped) continue;
            std::vector<float> values = fill ? fill(spec.name, spec.ne) : std::vector<float>{};
            if (values.empty() && plant) values = plant(spec.name, spec.ne);
            if (values.empty()) values = writers.defaults(spec, i, seed);
            w.add_tensor(spec.name, spec.type, spec.ne, values);
        }
        const std::string path = temp_path(name);
        EXPECT_TRUE(w.write(path));
        return path;
    }

    LoadedModel load(const std::string& name) const {
        const std::string path = write(name);
        LogCapture log;
        transcribe_model* raw = nullptr;
        LoadedModel out;
        out.status = transcribe_model_load_file(path.c_str(), nullptr, &raw);
        out.model.reset(raw);
        for (const auto& [level, text] : log.lines()) {
            if (level == TRANSCRIBE_LOG_ERROR) out.errors.push_back(text);
        }
        return out;
    }
};

}  // namespace test_support
