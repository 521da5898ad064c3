#pragma once
// The recognition interface of the back end: one request, one answer, and
// the live-stream hook.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tonvera/session.h"
#include "utils/result.h"

namespace backends {

struct TranscribeParams {
    std::string language = {};  // a language code, "auto" or empty
    std::optional<std::string> initial_prompt = {};
    bool translate = false;
};

struct TranscribeSegment {
    std::string text;
    float start = 0.0f;  // seconds
    float end = 0.0f;
};

struct TranscribeResult {
    std::string text;
    std::vector<TranscribeSegment> segments;
    std::optional<std::string> language;
};

class SpeechBackend {
public:
    virtual ~SpeechBackend() = default;
    // samples: 16 kHz mono.
    virtual utils::Result<TranscribeResult> transcribe(std::span<const float> samples,
                                                       const TranscribeParams& params) = 0;
};

// The stream worker's job: its command loop over an open live stream
// (feeding samples, finalising or resetting it).
using StreamJob = std::function<void(tonvera::session::Stream&)>;

class StreamingBackend {
public:
    virtual ~StreamingBackend() = default;
    // Runs the job on a fresh stream; false when no stream could be opened.
    virtual bool with_stream(const StreamJob& job) = 0;
};

}  // namespace backends
