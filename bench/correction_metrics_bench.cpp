// tiloma_metrics on a correction-event log of N lines: the whole-file read
// and parse on a worker of the commands' task pool (read_event_lines), then
// the three windows
// (7, 30 and 36500 days) over the list. The parts are timed apart too.
// The log mixes the event kinds over 60 days with the pages' own lines
// (no kind), as the review and pick pages write them.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "cloud_settings/settings.h"
#include "commands/tiloma_events.h"
#include "correction_events/events.h"
#include "platform/app_data_dir.h"
#include "platform/task_pool.h"
#include "utils/clock.h"
#include "utils/file.h"

namespace {

namespace ev = commands::tiloma_events;
namespace ts = commands::tiloma_settings;

const std::uint64_t kNow = utils::epoch_ms();

// One line as emit or tiloma_log writes it; i picks the kind.
std::string line(std::size_t i) {
    const std::uint64_t at = kNow - (i * 7919 % (60 * ev::kDayMs / 1000)) * 1000;
    const std::string common = fmt::format(
        R"("appBundle":"org.gnome.TextEditor","appVersion":"0.1.0","id":"{:08x}-0000-4000-8000-000000000000",)", i);
    const std::string session = R"("sceneId":"scene-1","sessionId":"5d1c2e7a-0000-4000-8000-000000000000")";
    switch (i % 8) {
    case 0:
        return fmt::format(R"({{{}"kind":"dictation","os":"linux",{},"selectionChars":{},"speechSecs":4.2,"ts":{}}})",
                           common, session, 40 + i % 200, at);
    case 1:
    case 4:
        return fmt::format(R"({{{}"kind":"select","os":"linux",{},"selectionChars":{},"ts":{}}})", common, session,
                           1 + i % 9, at);
    case 2:
        return fmt::format(
            R"({{{}"candidateRank":{},"candidatesShown":6,"fixMs":{},"kind":"candidate_pick","latencyMs":640,"os":"linux",{},"selectionChars":3,"ts":{}}})",
            common, i % 3, 300 + i % 4000, session, at);
    case 3:
        return fmt::format(R"({{{}"fixMs":{},"kind":"respeak","os":"linux",{},"selectionChars":4,"ts":{}}})", common,
                           900 + i % 3000, session, at);
    case 5:
        return fmt::format(R"({{"reviewMs":{},"ts":{},"type":"fix","where":"inplace"}})", i % 5000, at);
    case 6:
        return fmt::format(R"({{{}"kind":"dismiss","os":"linux",{},"ts":{}}})", common, session, at);
    default:
        return fmt::format(R"({{{}"kind":"keyboard_fallback","os":"linux",{},"ts":{}}})", common, session, at);
    }
}

// A data home holding a log of n lines; the settings point at it.
std::filesystem::path make_log(std::size_t n) {
    spdlog::set_level(spdlog::level::warn);
    const std::filesystem::path home = std::filesystem::temp_directory_path() / "tiloma_correction_metrics_bench";
    std::filesystem::remove_all(home);
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    ts::detail::reset();
    ts::init({nullptr, platform::app_data_dir});
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        text += line(i);
        text += '\n';
    }
    const auto path = home / platform::kAppIdentifier / ev::kEventsFile;
    (void)utils::write_file(path, text);
    return path;
}

void report_size(benchmark::State& state, const std::filesystem::path& path) {
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    state.counters["lines"] = static_cast<double>(state.range(0));
}

void BM_TilomaMetrics(benchmark::State& state) {
    const auto path = make_log(static_cast<std::size_t>(state.range(0)));
    platform::TaskPool pool;  // the commands' runtime: its workers stay between calls
    for (auto _ : state) {
        auto report = ev::tiloma_metrics([&pool](std::function<void()> task) { pool.spawn(std::move(task)); });
        if (!report) state.SkipWithError(report.error().c_str());
        benchmark::DoNotOptimize(report);
    }
    report_size(state, path);
}

void BM_ReadEventLines(benchmark::State& state) {
    const auto path = make_log(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(ev::read_event_lines());
    report_size(state, path);
}

void BM_ThreeWindows(benchmark::State& state) {
    const auto path = make_log(static_cast<std::size_t>(state.range(0)));
    const auto events = ev::read_event_lines();
    for (auto _ : state) benchmark::DoNotOptimize(ev::metrics_report(events, kNow));
    report_size(state, path);
}

BENCHMARK(BM_TilomaMetrics)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadEventLines)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreeWindows)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
