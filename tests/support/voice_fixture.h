// Spoken audio and the shipped voice detector, for the benchmarks of voice
// detection; header only (its users link the back end).
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "audio/silero.h"
#include "audio/vad.h"
#include "audio/wav_reader.h"
#include "paths/paths.h"
#include "support/gguf_writer.h"
#include "utils/result.h"

namespace test_support {

// espeak-ng's reading of sentence at 16 kHz, each time after one second of
// low noise: at least `rounds` times and at least `seconds` long.
inline utils::Result<std::vector<float>> spoken_with_pauses(const std::string& sentence, int rounds,
                                                            double seconds = 0) {
    const std::string wav = temp_path("spoken_with_pauses.wav");
    const std::string command = "espeak-ng -v en -w '" + wav + "' '" + sentence + "'";
    if (std::system(command.c_str()) != 0) return utils::fail("espeak-ng failed: " + command);
    auto spoken = commands::transcribe::decode_audio_to_samples(wav);
    if (!spoken) return spoken;
    std::vector<float> samples;
    for (int round = 0; round < rounds || static_cast<double>(samples.size()) < seconds * 16000; ++round) {
        auto gap = random_values(16000, static_cast<uint32_t>(3 + round), 0.005f);
        samples.insert(samples.end(), gap.begin(), gap.end());
        samples.insert(samples.end(), spoken->begin(), spoken->end());
    }
    return samples;
}

// SmoothedVad over SileroVad on the shipped model, as the capture builds it.
inline utils::Result<std::unique_ptr<audio::vad::VoiceActivityDetector>> shipped_voice_detector() {
    auto path = paths::resolve_resource_path("resources/models/silero_vad_v6.2.1_16k.onnx");
    if (!path) return std::move(path).take_error();
    auto silero = audio::silero::SileroVad::create(path->string(), 0.5f, 0.35f);
    if (!silero) return std::move(silero).take_error();
    return std::unique_ptr<audio::vad::VoiceActivityDetector>(
        std::make_unique<audio::vad::SmoothedVad>(std::move(*silero)));
}

}  // namespace test_support
