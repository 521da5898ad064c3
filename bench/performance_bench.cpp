// The speed trackers' cost per sample: record rewrites the whole statistics
// file (temporary file, flush to disk, rename) while holding the tracker's
// lock, so a recognition thread waits this long per segment. Measured with
// 1, 20 and 200 keys in the map, and the estimate beside it.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <string>

#include "performance/llm_performance.h"
#include "performance/performance.h"
#include "support/gguf_writer.h"

namespace {

std::filesystem::path bench_folder(const std::string& name) {
    spdlog::set_level(spdlog::level::off);
    auto folder = std::filesystem::path(test_support::temp_dir()) / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

void BM_RecordRecognition(benchmark::State& state) {
    const auto keys = static_cast<int>(state.range(0));
    performance::GlobalPerformanceTracker tracker(bench_folder("recognition_" + std::to_string(keys)));
    for (int i = 0; i < keys; ++i) tracker.record("model-" + std::to_string(i), "Auto", 3.2, 0.4);
    for (auto _ : state) tracker.record("model-0", "Auto", 3.2, 0.4);
}
BENCHMARK(BM_RecordRecognition)->Arg(1)->Arg(20)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_RecordPolishing(benchmark::State& state) {
    const auto keys = static_cast<int>(state.range(0));
    performance::GlobalLlmPerformanceTracker tracker(bench_folder("polishing_" + std::to_string(keys)));
    for (int i = 0; i < keys; ++i) tracker.record("model-" + std::to_string(i), 500, 2700);
    for (auto _ : state) tracker.record("model-0", 150, 900);
}
BENCHMARK(BM_RecordPolishing)->Arg(1)->Arg(20)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_EstimateRecognition(benchmark::State& state) {
    performance::GlobalPerformanceTracker tracker(bench_folder("estimate"));
    for (int i = 0; i < 200; ++i) tracker.record("model-" + std::to_string(i), "GPU", 3.2, 0.4);
    for (auto _ : state) benchmark::DoNotOptimize(tracker.estimate_time("model-100", "GPU", 10.0));
}
BENCHMARK(BM_EstimateRecognition)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
