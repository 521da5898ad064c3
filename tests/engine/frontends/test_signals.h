// Test signals shared with make_fixtures.py (same formulas, same clip).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "support/gguf_writer.h"

namespace frontend_test {

inline std::string fixture_path(const std::string& name) {
    const char* root = std::getenv("TILOMA_SOURCE_DIR");
    return std::string(root ? root : ".") + "/tests/engine/frontends/fixtures/" + name;
}

// The checked-in espeak-ng clip (16 kHz, signed 16-bit little-endian).
inline std::vector<float> speech() {
    const std::vector<uint8_t> bytes = test_support::read_bytes(fixture_path("speech.s16"));
    std::vector<float> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto value = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        samples[i] = static_cast<float>(value) / 32768.0f;
    }
    return samples;
}

// "speech", "sine" (440 Hz + weaker 3 kHz, 1 s), "chirp" (100 Hz to 7 kHz
// linear, 1 s) or "silence" (0.5 s).
inline std::vector<float> make_signal(const std::string& name) {
    if (name == "speech") return speech();
    constexpr double rate = 16000.0;
    constexpr double pi = std::numbers::pi;
    std::vector<float> x(name == "silence" ? 8000 : 16000, 0.0f);
    for (size_t n = 0; n < x.size(); ++n) {
        const double i = static_cast<double>(n);
        if (name == "sine") {
            x[n] = static_cast<float>(0.5 * std::sin(2 * pi * 440.0 * i / rate) +
                                      0.1 * std::sin(2 * pi * 3000.0 * i / rate));
        } else if (name == "chirp") {
            const double t = i / rate;
            x[n] = static_cast<float>(0.3 * std::sin(2 * pi * (100.0 * t + (7000.0 - 100.0) * t * t / 2.0)));
        }
    }
    return x;
}

}  // namespace frontend_test
