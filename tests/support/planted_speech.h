// The planted sensevoice model's signal shaped so that the Silero detector
// hears speech: a steady tone scores as silence there, but a low tone sung
// in syllables (gated at 4 Hz down to a tenth, a slight vibrato) scores as
// voice. Amplitude drops out of the model's normalised features, so each
// syllable run still reads as its steady tone's piece; the gate stays well
// above a sound path's noise, which would read as blanks between syllables.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "support/sensevoice_planted.h"

namespace test_support {

// Low tones, where the detector opens; the model is planted on them.
inline constexpr float k_voiced_a_hz = 200.0f;
inline constexpr float k_voiced_b_hz = 300.0f;

inline void plant_voiced_tones(PlantedModel& model) {
    model.tone_a_hz = k_voiced_a_hz;
    model.tone_b_hz = k_voiced_b_hz;
}

// The tone at 16 kHz in syllables of 250 ms, faded in and out: a step
// from silence is a click that reads as either piece.
inline std::vector<float> syllables(float hz, float seconds, float amplitude = 0.3f) {
    constexpr float syllable_hz = 4.0f;
    constexpr float floor = 0.1f;  // of the amplitude, between syllables
    constexpr float fade_seconds = 0.1f;
    constexpr float vibrato_depth = 0.03f;
    constexpr float vibrato_hz = 5.0f;
    std::vector<float> pcm(static_cast<std::size_t>(seconds * k_rate));
    double phase = 0.0;
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        const float t = float(i) / k_rate;
        const float gate = std::sin(k_pi * syllable_hz * t);
        const float pitch = hz * (1.0f + vibrato_depth * std::sin(2.0f * k_pi * vibrato_hz * t));
        phase += 2.0 * k_pi * pitch / k_rate;
        const float edge = std::fmin(t, seconds - t) / fade_seconds;
        const float fade = edge >= 1.0f ? 1.0f : 0.5f - 0.5f * std::cos(k_pi * edge);
        pcm[i] = amplitude * fade * (floor + (1.0f - floor) * gate * gate) * float(std::sin(phase));
    }
    return pcm;
}

inline std::vector<float> silent_seconds(float seconds) {
    return std::vector<float>(static_cast<std::size_t>(seconds * k_rate));
}

// 16-bit PCM, clipped.
inline std::vector<std::int16_t> to_pcm16(const std::vector<float>& samples) {
    std::vector<std::int16_t> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const float v = std::fmax(-1.0f, std::fmin(1.0f, samples[i]));
        out[i] = static_cast<std::int16_t>(std::lround(v * 32767.0f));
    }
    return out;
}

// One dictation at 16 kHz in the 16-bit steps its WAV carries: silence,
// tone a for 1.5 s, a pause well past the detector's hangover, tone b for
// 1.5 s, silence. Two segments, "a" and "b".
inline std::vector<std::int16_t> planted_speech_pcm16() {
    std::vector<float> pcm = silent_seconds(0.3f);
    pcm = concat(std::move(pcm), syllables(k_voiced_a_hz, 1.5f));
    pcm = concat(std::move(pcm), silent_seconds(1.0f));
    pcm = concat(std::move(pcm), syllables(k_voiced_b_hz, 1.5f));
    return to_pcm16(concat(std::move(pcm), silent_seconds(0.5f)));
}

inline std::vector<float> planted_speech() {
    const std::vector<std::int16_t> pcm = planted_speech_pcm16();
    std::vector<float> out(pcm.size());
    for (std::size_t i = 0; i < pcm.size(); ++i) out[i] = float(pcm[i]) / 32767.0f;
    return out;
}

// Where each segment's tone runs in planted_speech(), in samples.
struct SampleSpan {
    std::size_t begin;
    std::size_t end;
};
inline constexpr SampleSpan k_planted_a{std::size_t(0.3 * k_rate), std::size_t(1.8 * k_rate)};
inline constexpr SampleSpan k_planted_b{std::size_t(2.8 * k_rate), std::size_t(4.3 * k_rate)};

}  // namespace test_support
