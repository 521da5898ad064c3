// Audio-file decoding to 16 kHz mono: a 10-minute 48 kHz stereo MP3 (made
// once with the ffmpeg tool) decoded in 30 s pieces on one thread. The
// "x_realtime" counter is seconds of audio decoded per second of wall time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "audio/streaming_decoder.h"
#include "support/ffmpeg_fixture.h"

namespace {

constexpr double kSeconds = 600.0;

const std::string& mp3_file() {
    static const std::string path = [] {
        std::string made = test_support::sine_file("ten_minutes.mp3", 48000, kSeconds, {0.5, 0.1}, "stereo",
                                                   {"-c:a", "libmp3lame", "-b:a", "128k"});
        if (made.empty()) {
            std::fprintf(stderr, "decoder_bench: ffmpeg could not make the MP3\n");
            std::exit(1);
        }
        return made;
    }();
    return path;
}

// range(0): piece length in seconds.
void BM_DecodeMp3To16kMono(benchmark::State& state) {
    const float piece_seconds = static_cast<float>(state.range(0));
    const std::string& path = mp3_file();  // made before the timing
    std::size_t samples = 0;
    for (auto _ : state) {
        auto decoder = audio::streaming_decoder::StreamingDecoder::create(path);
        if (!decoder) {
            state.SkipWithError(decoder.error().c_str());
            return;
        }
        while (true) {
            auto piece = decoder->next_chunk(piece_seconds);
            if (!piece) {
                state.SkipWithError(piece.error().c_str());
                return;
            }
            if (!*piece) break;
            benchmark::DoNotOptimize((*piece)->data());
        }
        samples = decoder->samples_output();
    }
    state.counters["x_realtime"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["out_samples"] = static_cast<double>(samples);
}
BENCHMARK(BM_DecodeMp3To16kMono)->Arg(30)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
