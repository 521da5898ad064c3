#pragma once
// Facts about an audio file of any container the FFmpeg libraries read.

#include <cstdint>
#include <string>

#include "utils/result.h"

namespace audio::decoder {

// The error of the file decoders. Its display is the text callers report.
struct DecoderError {
    enum class Kind { UnsupportedFormat, OpenFailed, DecodeFailed, NoAudioTrack, InvalidParameters };
    Kind kind;
    std::string reason;  // the underlying reason; empty for the last two kinds

    // "Unsupported audio format: {}", "Failed to open audio file: {}",
    // "Failed to decode audio: {}", "No audio track found",
    // "Invalid audio parameters".
    std::string display() const;
    utils::Error error() const { return utils::fail(display()); }
};

struct AudioInfo {
    double duration = 0.0;         // seconds; 0 when the container gives no length
    std::uint64_t total_frames = 0;  // duration × sample rate, whole
    std::uint32_t sample_rate = 0;   // Hz
    std::uint16_t channels = 0;
};

// Reads the default audio track's rate, channel count and length; only
// reads the file. Fails with a DecoderError's text.
utils::Result<AudioInfo> get_audio_info(const std::string& path);

}  // namespace audio::decoder
