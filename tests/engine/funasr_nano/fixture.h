// Writing, loading and running small funasr_nano models in the family's tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "models/funasr_nano/funasr_nano.h"
#include "support/engine_handles.h"
#include "support/engine_threads.h"
#include "support/family_model_file.h"
#include "support/funasr_nano_fixture.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "transcribe.h"

namespace nano_test {

using test_support::ModelPtr;
using test_support::SessionPtr;

// Adds no data members, so ModelFile::load can build it by wrapping the base result in braces.
struct Loaded : test_support::LoadedModel {
    // The cast is unchecked and the model is dereferenced, so call this only after the load status
    // has been found to be OK.
    const transcribe::funasr_nano::FunAsrNanoModel& nano() const {
        return *static_cast<const transcribe::funasr_nano::FunAsrNanoModel*>(model.get());
    }
};

// A model file: the shape's keys and tensors, then the edits.
struct ModelFile : test_support::FamilyModelFile<test_support::FunAsrNanoShape> {
    ModelFile() {
        // The four writers are matched by position: keys, tensor specs, default values, planted
        // fill.
        writers = {test_support::add_funasr_nano_keys, test_support::funasr_nano_tensor_specs,
                   test_support::lm_default_values, test_support::funasr_nano_planted_fill};
        shape = test_support::small_funasr_nano_shape();
    }
    Loaded load(const std::string& name = "funasr_nano.gguf") const { return {FamilyModelFile::load(name)}; }
};

// The successor chain from the prompt's last piece ("Ċ" of "assistant\n")
// through `answer`.
inline ModelFile planted(const std::vector<std::string>& answer) {
    ModelFile file;
    std::vector<int32_t> path;
    for (const std::string& p : answer) path.push_back(file.shape.vocab.id(p));
    file.planted = true;
    file.successor = test_support::chain(file.shape.vocab.id("\xC4\x8A"), path);
    return file;
}

inline std::vector<float> tone(int n) { return test_support::quiet_tone(n); }

inline SessionPtr session(transcribe_model* model, int32_t n_ctx = 0, int32_t precision = 0) {
    return test_support::checked_session(model, n_ctx, precision);
}

inline transcribe_run_params run_params(const char* language = nullptr, int32_t itn = 0) {
    // Zeroes the remaining fields before struct_size is set. The language pointer is stored as
    // given, so its string must outlive the returned struct.
    transcribe_run_params p{};
    p.struct_size = sizeof(p);
    p.language = language;
    p.itn = itn;
    return p;
}

}  // namespace nano_test
