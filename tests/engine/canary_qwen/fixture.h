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
#include "support/family_model_file.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "transcribe.h"

namespace canary_qwen_test {

using test_support::ModelPtr;
using test_support::SessionPtr;

// Adds typed access to a load result. The cast is unchecked and the model is null after a failed
// load, so assert the status before calling cq().
struct Loaded : test_support::LoadedModel {
    const transcribe::canary_qwen::CanaryQwenModel& cq() const {
        return *static_cast<const transcribe::canary_qwen::CanaryQwenModel*>(model.get());
    }
};

// A model file: the shape's keys and tensors, then the edits.
struct ModelFile : test_support::FamilyModelFile<test_support::CanaryQwenShape> {
    // Hands the generic file writer this family's keys, tensor list and default values. The
    // planted fill gets the LM part of the shape alone, so planting fixes the decoder's answers
    // while the encoder keeps its usual weights.
    ModelFile() {
        writers = {test_support::add_canary_qwen_keys, test_support::canary_qwen_tensor_specs,
                   test_support::canary_qwen_default_values,
                   [](const test_support::CanaryQwenShape& s, const std::map<int32_t, int32_t>& successor) {
                       return test_support::planted_lm_fill(s.lm, successor);
                   }};
        shape = test_support::small_canary_qwen_shape();
    }
    // Hides the base method in order to return the typed result. It is const, so one file
    // description can be loaded repeatedly.
    Loaded load(const std::string& name = "canary_qwen.gguf", const transcribe_model_load_params* params = nullptr) const {
        return {FamilyModelFile::load(name, params)};
    }
};

inline int32_t piece(const test_support::CanaryQwenShape& s, const std::string& text) { return s.vocab.id(text); }

inline std::vector<float> tone(int n) { return test_support::quiet_tone(n); }

// The zeros leave the context length and cache precision to the session's defaults.
inline SessionPtr session(transcribe_model* model, int32_t n_ctx = 0, int32_t precision = 0) {
    return test_support::checked_session(model, n_ctx, precision);
}

// A planted file whose answer after the prompt's last piece is `answer`.
inline ModelFile planted(const std::vector<std::string>& answer) {
    ModelFile file;
    std::vector<int32_t> path;
    for (const std::string& p : answer) path.push_back(piece(file.shape, p));
    file.planted = true;
    // The chain starts at the newline piece, which ends the prompt. For {hello, world, end} it
    // maps newline to hello, hello to world and world to end. The ids come from the small shape's
    // vocabulary, so a test that changes the vocabulary afterwards must rebuild the successors. An
    // answer without the end piece does not stop by itself.
    file.successor = test_support::chain(piece(file.shape, "\xC4\x8A"), path);
    return file;
}

}  // namespace canary_qwen_test
