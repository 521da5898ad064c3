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
#include "support/family_model_file.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "support/voxtral_realtime_fixture.h"
#include "transcribe.h"

namespace vxr_test {

using test_support::ModelPtr;
using test_support::SessionPtr;

struct Loaded : test_support::LoadedModel {
    const transcribe::voxtral_realtime::Model& vx() const {
        return *static_cast<const transcribe::voxtral_realtime::Model*>(model.get());
    }
};

// A model file: the shape's keys and tensors, then the edits.
struct ModelFile : test_support::FamilyModelFile<test_support::VoxtralRealtimeShape> {
    ModelFile() {
        writers = {test_support::add_voxtral_realtime_keys, test_support::voxtral_realtime_tensor_specs,
                   test_support::voxtral_realtime_default_values, test_support::voxtral_realtime_planted_fill};
        shape = test_support::small_voxtral_realtime_shape();
    }
    Loaded load(const std::string& name = "voxtral_realtime.gguf") const { return {FamilyModelFile::load(name)}; }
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

inline std::vector<float> tone(int n) { return test_support::quiet_tone(n); }

inline SessionPtr session(transcribe_model* model, int32_t precision = 0) {
    return test_support::checked_session(model, 0, precision);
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
