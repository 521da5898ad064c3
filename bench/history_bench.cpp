// The history database at 100 000 records: the page the main window loads
// (open, schema, page 1), the last page, the statistics and one insert, each
// on its own connection as the commands run them.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/history.h"
#include "history/history.h"
#include "support/gguf_writer.h"

namespace {

constexpr std::uint32_t kRecords = 100000;
constexpr std::uint32_t kPageSize = 100;

// A temporary HOME whose history.db holds kRecords dictations spread over a
// year, made once for the whole run.
void make_history() {
    static const bool made = [] {
        spdlog::set_level(spdlog::level::off);
        const std::string home = (std::filesystem::path(test_support::temp_dir()) / "home").string();
        setenv("HOME", home.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        std::vector<history::HistoryRecord> records;
        records.reserve(kRecords);
        const std::uint64_t start = 1704067200000;  // 2024-01-01
        for (std::uint32_t i = 0; i < kRecords; ++i) {
            const std::uint64_t timestamp = start + std::uint64_t{i} * 315000;  // about 100 a day
            records.push_back({std::to_string(timestamp) + "-" + std::to_string(i), timestamp,
                               "dictated text number " + std::to_string(i), i % 60, i % 40,
                               i % 3 == 0 ? std::optional<std::string>("raw text") : std::nullopt});
        }
        const auto saved = history::save_history(records);
        if (!saved) throw std::runtime_error(saved.error());
        return true;
    }();
    (void)made;
}

void BM_LoadHistory(benchmark::State& state) {
    make_history();
    for (auto _ : state) {
        auto page = commands::history::load_history();
        if (!page || page->size() != kPageSize) state.SkipWithError("load_history failed");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_LoadHistory)->Unit(benchmark::kMillisecond);

void BM_LastPage(benchmark::State& state) {
    make_history();
    for (auto _ : state) {
        auto page = commands::history::load_history_paged(kRecords / kPageSize, kPageSize);
        if (!page || page->size() != kPageSize) state.SkipWithError("last page failed");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_LastPage)->Unit(benchmark::kMillisecond);

void BM_FullStats(benchmark::State& state) {
    make_history();
    for (auto _ : state) {
        auto stats = commands::history::get_full_stats();
        if (!stats || stats->total_count < kRecords) state.SkipWithError("get_full_stats failed");
        benchmark::DoNotOptimize(stats);
    }
}
BENCHMARK(BM_FullStats)->Unit(benchmark::kMillisecond);

// Each insert commits on its own, as the command does (the table grows by
// one row per iteration).
void BM_AddHistoryRecord(benchmark::State& state) {
    make_history();
    std::uint64_t timestamp = 1800000000000;
    for (auto _ : state) {
        auto added = commands::history::add_history_record("a new dictation", 5, 3, ++timestamp, std::nullopt);
        if (!added) state.SkipWithError(added.error().c_str());
    }
}
BENCHMARK(BM_AddHistoryRecord)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
