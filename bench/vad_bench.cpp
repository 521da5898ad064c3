// Voice detection per 32-ms frame: SmoothedVad over SileroVad on the
// shipped model (ONNX Runtime, one thread), over a spoken sentence
// (espeak-ng) between stretches of low noise, so onsets, speech and
// hangovers all occur. The counter speech_share is the share of frames
// reported as speech.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/vad.h"
#include "support/voice_fixture.h"

namespace {

[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::exit(1);
}

const std::vector<float>& audio() {
    static const std::vector<float> samples = [] {
        auto spoken = test_support::spoken_with_pauses(
            "Voice activity detection decides which frames reach the recogniser.", 3);
        if (!spoken) die(spoken.error());
        return std::move(*spoken);
    }();
    return samples;
}

std::unique_ptr<audio::vad::VoiceActivityDetector> detector() {
    auto vad = test_support::shipped_voice_detector();
    if (!vad) die(vad.error());
    return std::move(*vad);
}

void BM_PushFrame(benchmark::State& state) {
    auto vad = detector();
    const auto& samples = audio();
    const std::size_t frames = samples.size() / audio::vad::kFrameSamples;
    std::size_t next = 0;
    std::size_t speech = 0;
    for (auto _ : state) {
        auto frame = std::span(samples).subspan(next * audio::vad::kFrameSamples, audio::vad::kFrameSamples);
        auto verdict = vad->push_frame(frame);
        if (verdict.ok() && verdict->is_speech) ++speech;
        benchmark::DoNotOptimize(verdict);
        next = (next + 1) % frames;
    }
    state.counters["speech_share"] = static_cast<double>(speech) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PushFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
