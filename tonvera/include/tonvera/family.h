// Per-family extension options of runs and streams. Every field is optional:
// an absent one keeps the engine's default for that record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tonvera::family {

// Whisper run options (engine record "WHRN").
struct Whisper {
    std::optional<std::string> initial_prompt;
    std::optional<bool> condition_on_prev_tokens;
    std::optional<float> temperature;
    std::optional<float> temperature_increment;
    std::optional<float> compression_ratio_threshold;
    std::optional<float> logprob_threshold;
    std::optional<float> no_speech_threshold;
    std::optional<int32_t> max_prompt_tokens;
    std::optional<uint32_t> seed;
    std::optional<float> max_initial_timestamp;
};

using RunExtension = std::variant<Whisper>;

// Cache-aware parakeet streaming ("PKST").
struct Parakeet {
    std::optional<int32_t> att_context_right;
};

// Buffered parakeet streaming ("PKBS").
struct ParakeetBuffered {
    std::optional<int32_t> left_ms;
    std::optional<int32_t> chunk_ms;
    std::optional<int32_t> right_ms;
};

// Streaming moonshine ("MSST").
struct MoonshineStreaming {
    std::optional<int32_t> partial_interval_ms;
};

// Realtime voxtral ("VRST").
struct VoxtralRealtime {
    std::optional<int32_t> delay_tokens;
    std::optional<int32_t> interval_ms;
};

using StreamExtension = std::variant<Parakeet, ParakeetBuffered, MoonshineStreaming, VoxtralRealtime>;

}  // namespace tonvera::family
