// Writing, loading and running small qwen3_asr models in the family's tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "models/qwen3_asr/qwen3_asr.h"
#include "support/engine_handles.h"
#include "support/engine_threads.h"
#include "support/family_model_file.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "support/qwen3_asr_fixture.h"
#include "transcribe.h"

namespace qwen3_test {

using test_support::ModelPtr;
using test_support::SessionPtr;

// Turns a small model shape into a loaded model and gives tests the helpers to run it. A test
// edits a ModelFile first, since load() works from its current state, then checks the returned
// status, opens a session on the model and passes it run_params. The session is given a plain
// model pointer, so the Loaded object has to outlive it.
struct Loaded : test_support::LoadedModel {
    // The cast is unchecked and the pointer is dereferenced, so call this only after the load
    // status was found to be OK.
    const transcribe::qwen3_asr::QwenAsrModel& qwen() const {
        return *static_cast<const transcribe::qwen3_asr::QwenAsrModel*>(model.get());
    }
};

// A model file: the shape's keys and tensors, then the edits.
struct ModelFile : test_support::FamilyModelFile<test_support::Qwen3AsrShape> {
    ModelFile() {
        writers = {test_support::add_qwen3_asr_keys, test_support::qwen3_asr_tensor_specs,
                   test_support::lm_default_values, test_support::qwen3_asr_planted_fill};
        shape = test_support::small_qwen3_asr_shape();
    }
    // Leaves the ModelFile unchanged, so it can be loaded again. The braces wrap the base class
    // result in a Loaded.
    Loaded load(const std::string& name = "qwen3_asr.gguf") const { return {FamilyModelFile::load(name)}; }
};

// Looks the id up in the given shape's vocabulary, so pass the shape of the file being built.
inline int32_t piece(const test_support::Qwen3AsrShape& s, const std::string& text) { return s.vocab.id(text); }

inline std::vector<float> tone(int n) { return test_support::quiet_tone(n); }

inline SessionPtr session(transcribe_model* model, int32_t n_ctx = 0, int32_t precision = 0) {
    return test_support::checked_session(model, n_ctx, precision);
}

inline transcribe_run_params run_params(const char* language = nullptr) {
    // Zeroes the fields that are not set below. The language is kept as a pointer, so its string
    // must outlive the returned struct.
    transcribe_run_params p{};
    p.struct_size = sizeof(p);
    p.language = language;
    return p;
}

}  // namespace qwen3_test
