// Writing, loading and running small voxtral models in the family's tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "models/voxtral/voxtral.h"
#include "support/engine_handles.h"
#include "support/engine_threads.h"
#include "support/family_model_file.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "support/voxtral_fixture.h"
#include "transcribe.h"

namespace voxtral_test {

using test_support::ModelPtr;
using test_support::SessionPtr;

// Adds no data, just a typed view of the loaded model. vox() dereferences the model, so a test has
// to assert the load status before it calls it.
struct Loaded : test_support::LoadedModel {
    const transcribe::voxtral::VoxtralModel& vox() const {
        return *static_cast<const transcribe::voxtral::VoxtralModel*>(model.get());
    }
};

// A model file: the shape's keys and tensors, then the edits.
struct ModelFile : test_support::FamilyModelFile<test_support::VoxtralShape> {
    ModelFile() {
        // The writers act on the shape and the edits at load(), so a test may change the fields
        // between construction and load().
        writers = {test_support::add_voxtral_keys, test_support::voxtral_tensor_specs,
                   test_support::lm_default_values, test_support::voxtral_planted_fill};
        shape = test_support::small_voxtral_shape();
    }
    Loaded load(const std::string& name = "voxtral.gguf") const {
        return {FamilyModelFile::load(name)};
    }
};

inline int32_t piece(const test_support::VoxtralShape& s, const std::string& text) { return s.vocab.id(text); }

// A planted model whose greedy answer after `from` is `answer`.
inline ModelFile planted(const std::string& from, const std::vector<std::string>& answer) {
    ModelFile file;
    std::vector<int32_t> path;
    // The ids come from the default small shape; a caller that swaps the shape afterwards keeps
    // these ids.
    for (const std::string& p : answer) path.push_back(piece(file.shape, p));
    file.planted = true;
    file.successor = test_support::chain(piece(file.shape, from), path);
    return file;
}

inline std::vector<float> tone(int n) { return test_support::quiet_tone(n); }

inline SessionPtr session(transcribe_model* model, int32_t n_ctx = 0, int32_t precision = 0) {
    return test_support::checked_session(model, n_ctx, precision);
}

inline transcribe_run_params run_params(int32_t task = TRANSCRIBE_TASK_TRANSCRIBE, const char* language = nullptr,
                                        const char* target = nullptr) {
    transcribe_run_params p{};
    // The rest of the struct stays zero from the initializer; struct_size tells the library how
    // much of it the caller knows. language and target are kept as pointers, so the strings must
    // live until the run is over.
    p.struct_size = sizeof(p);
    p.task = task;
    p.language = language;
    p.target_language = target;
    return p;
}

inline const transcribe::voxtral::VoxtralSession& vox_session(const transcribe_session* s) {
    // The cast is unchecked and right only for a session of a voxtral model.
    return *static_cast<const transcribe::voxtral::VoxtralSession*>(s);
}

}  // namespace voxtral_test
