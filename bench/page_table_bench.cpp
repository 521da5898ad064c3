// The embedded page table: decoding every entry (what serving all pages
// once costs) and serving the main page as the bridge does.
#include <benchmark/benchmark.h>

#include "app_context/page_table.h"

namespace {

void BM_DecodeWholeTable(benchmark::State& state) {
    const auto& table = app_context::embedded_pages();
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (const auto& entry : table.entries()) {
            auto body = table.decode(entry.path);
            bytes += body ? body->size() : 0;
            benchmark::DoNotOptimize(body);
        }
    }
    state.counters["entries"] = static_cast<double>(table.entries().size());
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DecodeWholeTable)->Unit(benchmark::kMicrosecond);

void BM_ServeIndex(benchmark::State& state) {
    const auto& table = app_context::embedded_pages();
    for (auto _ : state) benchmark::DoNotOptimize(table.serve("/"));
}
BENCHMARK(BM_ServeIndex)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
