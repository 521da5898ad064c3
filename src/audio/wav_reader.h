#pragma once
// Reading WAV files into 16 kHz mono float samples for file transcription.
//
// Namespace commands::transcribe: named with the transcription commands it
// serves.

#include <cstdint>
#include <string>
#include <vector>

#include "utils/result.h"

namespace commands::transcribe {

// The samples of a WAV file at `path`, mixed to mono and brought to 16 kHz,
// or the error text the command reports.
utils::Result<std::vector<float>> decode_audio_to_samples(const std::string& path);

// The same for bytes already in memory.
utils::Result<std::vector<float>> decode_wav_bytes(const std::vector<uint8_t>& bytes);

// Nearest-earlier-sample rate conversion to 16 kHz (no filtering).
std::vector<float> resample_to_16k(const std::vector<float>& samples, uint32_t rate);

}  // namespace commands::transcribe
