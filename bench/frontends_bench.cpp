// Front-end time per second of audio: the Kaldi filter bank and both
// log-mel paths (power-of-two double FFT, mixed-radix f32 FFT), on 30 s of
// noisy tone. The "per_audio_s" counter is wall time per second of audio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "core/frontends/kaldi_fbank.h"
#include "core/frontends/mel.h"
#include "support/gguf_writer.h"

namespace {

// Times the filter bank and the mel front ends with Google Benchmark on one shared waveform. Each
// benchmark builds its front end before the timed loop and reuses one output vector across
// iterations. Both end by passing their iteration count to the same reporting helper, which keeps
// their counters comparable.
constexpr int kRate = 16000;
constexpr double kSeconds = 30.0;

const std::vector<float>& audio() {
    static const std::vector<float> samples = [] {
        std::vector<float> x = test_support::random_values(static_cast<size_t>(kSeconds * kRate), 5, 0.05f);
        // The quadratic phase makes the tone a rising sweep: 0.1 + 2e-6 * i radians per sample, so
        // about 255 Hz at the start and about 2700 Hz after 480000 samples.
        for (size_t i = 0; i < x.size(); ++i) x[i] += static_cast<float>(0.3 * std::sin(0.1 * i + 1e-6 * i * i));
        return x;
    }();
    return samples;
}

void report(benchmark::State& state) {
    // The rate divides audio seconds by elapsed time and kInvert flips it: 10 iterations in 0.6 s
    // give 300 / 0.6 = 500, reported as 0.002.
    state.counters["per_audio_s"] = benchmark::Counter(kSeconds * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_KaldiFbank(benchmark::State& state) {
    transcribe::KaldiFbankParams p;
    p.num_mels = 80;
    p.frame_length = 400;
    p.frame_shift = 160;
    p.lfr_m = 7;
    p.lfr_n = 6;
    // Must equal num_mels * lfr_m, here 80 * 7 = 560, which is also the length of both CMVN
    // vectors.
    p.feature_dim = 560;
    p.apply_cmvn = true;
    p.cmvn_shift.assign(560, -8.0f);
    p.cmvn_scale.assign(560, 0.25f);
    const transcribe::KaldiFbankFrontend frontend(std::move(p));
    std::vector<float> out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(frontend.compute(audio().data(), audio().size(), out));
    }
    report(state);
}

// range(0): n_fft (512 power of two, 400 mixed radix); range(1): threads.
void BM_Mel(benchmark::State& state) {
    transcribe::MelConfig config;
    config.n_fft = static_cast<int32_t>(state.range(0));
    // Only 512 selects the first set of options; any other size takes 80 mels with reflect
    // padding.
    config.num_mels = config.n_fft == 512 ? 128 : 80;
    config.pad_mode = config.n_fft == 512 ? "constant" : "reflect";
    config.normalize = config.n_fft == 512 ? "per_feature" : "per_utterance";
    const transcribe::MelFrontend frontend(config);
    std::vector<float> out;
    int32_t n_mels = 0, n_frames = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(frontend.compute(audio().data(), audio().size(), out, n_mels, n_frames,
                                                  static_cast<int32_t>(state.range(1))));
    }
    report(state);
}

// Wall time is needed because CPU time of the calling thread would miss work done on other
// threads.
BENCHMARK(BM_KaldiFbank)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Mel)
    ->ArgNames({"n_fft", "threads"})
    ->Args({512, 1})
    ->Args({512, 8})
    ->Args({400, 1})
    ->Args({400, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
