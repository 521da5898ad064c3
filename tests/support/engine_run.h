// Owning handles of engine models and sessions and one run through the C
// interface with what it left in the session, for the families' run tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/engine_handles.h"
#include "support/engine_threads.h"
#include "transcribe.h"

namespace test_support {

// A session of engine_threads() threads; null when the engine refuses it.
inline SessionPtr session_of(transcribe_model* model, int32_t n_ctx = 0, int32_t precision = 0) {
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    params.n_threads = engine_threads();
    params.n_ctx = n_ctx;
    params.precision = precision;
    transcribe_session* raw = nullptr;
    return transcribe_session_init(model, &params, &raw) == TRANSCRIBE_OK ? SessionPtr(raw) : nullptr;
}

inline transcribe_run_params run_params() {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    return p;
}

struct RunOutcome {
    transcribe_status status;
    std::string text;
    int segments;
};

inline RunOutcome run_once(transcribe_session* s, const std::vector<float>& pcm,
                           const transcribe_run_params* params = nullptr) {
    const transcribe_status status = transcribe_run(s, pcm.data(), static_cast<int>(pcm.size()), params);
    const char* text = transcribe_full_text(s);
    return {status, text != nullptr ? text : "", transcribe_n_segments(s)};
}

// A run with its text, detected language (empty when none) and first
// segment (initialised, and left so, without segments).
struct RunResult {
    transcribe_status status;
    std::string text;
    std::string language;
    int n_segments;
    transcribe_segment segment;
};

inline RunResult run_and_read(transcribe_session* s, const std::vector<float>& pcm, const transcribe_run_params& p) {
    RunResult out{};
    out.status = transcribe_run(s, pcm.data(), static_cast<int>(pcm.size()), &p);
    const char* text = transcribe_full_text(s);
    out.text = text != nullptr ? text : "";
    const char* language = transcribe_detected_language(s);
    out.language = language != nullptr ? language : "";
    out.n_segments = transcribe_n_segments(s);
    transcribe_segment_init(&out.segment);
    if (out.n_segments > 0) transcribe_get_segment(s, 0, &out.segment);
    return out;
}

}  // namespace test_support
