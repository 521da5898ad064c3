#pragma once
// The sample rates and channel counts real recordings use. Outside them a
// header is damaged or hostile: a 1 Hz rate would make the 16 kHz output
// 16000 times the input.

#include <cstdint>
#include <optional>
#include <string>

namespace audio {

inline constexpr std::uint32_t kMinSampleRate = 1000;
inline constexpr std::uint32_t kMaxSampleRate = 768000;
inline constexpr std::uint32_t kMaxChannels = 64;

// What is outside those bounds, as text ("sample rate 1 Hz (supported: 1000
// to 768000)", "65 channels (at most 64)"); none when both are inside.
inline std::optional<std::string> unusual_format(std::uint64_t sample_rate, std::uint64_t channels) {
    if (sample_rate < kMinSampleRate || sample_rate > kMaxSampleRate) {
        return "sample rate " + std::to_string(sample_rate) + " Hz (supported: " + std::to_string(kMinSampleRate) +
               " to " + std::to_string(kMaxSampleRate) + ")";
    }
    if (channels > kMaxChannels) {
        return std::to_string(channels) + " channels (at most " + std::to_string(kMaxChannels) + ")";
    }
    return std::nullopt;
}

}  // namespace audio
