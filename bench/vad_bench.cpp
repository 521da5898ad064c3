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

#include "audio/silero.h"
#include "audio/vad.h"
#include "audio/wav_reader.h"
#include "paths/paths.h"
#include "support/gguf_writer.h"

namespace {

constexpr std::size_t kRate = 16000;

[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::exit(1);
}

const std::vector<float>& audio() {
    static const std::vector<float> samples = [] {
        const std::string wav = test_support::temp_path("vad_bench.wav");
        const std::string command = "espeak-ng -v en -w '" + wav +
                                    "' 'Voice activity detection decides which frames reach the recogniser.'";
        if (std::system(command.c_str()) != 0) die("espeak-ng failed: " + command);
        auto sentence = commands::transcribe::decode_audio_to_samples(wav);
        if (!sentence) die(sentence.error());
        std::vector<float> x;
        for (int round = 0; round < 3; ++round) {
            auto gap = test_support::random_values(kRate, 3 + round, 0.005f);
            x.insert(x.end(), gap.begin(), gap.end());
            x.insert(x.end(), sentence->begin(), sentence->end());
        }
        return x;
    }();
    return samples;
}

std::unique_ptr<audio::vad::VoiceActivityDetector> detector() {
    auto path = paths::resolve_resource_path("resources/models/silero_vad_v6.2.1_16k.onnx");
    if (!path) die(path.error());
    auto silero = audio::silero::SileroVad::create(path->string(), 0.5f, 0.35f);
    if (!silero) die(silero.error());
    return std::make_unique<audio::vad::SmoothedVad>(std::move(*silero));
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
