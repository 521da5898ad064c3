// The command dispatcher: name lookup, and one call from the transport to
// its answer (argument reading included) for a sync and an async command.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <future>
#include <string>
#include <vector>

#include "dispatcher/dispatcher.h"
#include "dispatcher/table.h"
#include "models/model_locations.h"
#include "support/fake_windows.h"
#include "support/recording_runner.h"
#include "support/recording_sink.h"

namespace {

void BM_FindEveryName(benchmark::State& state) {
    std::vector<std::string> names;
    for (const auto& entry : dispatcher::commands()) names.emplace_back(entry.name);
    for (auto _ : state) {
        for (const std::string& name : names) benchmark::DoNotOptimize(dispatcher::find_command(name));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK(BM_FindEveryName);

void BM_FindUnknownName(benchmark::State& state) {
    const std::vector<std::string> names = {"Load_config", "load_config ", "download_llm_model", "x",
                                            "llm_process_text_for_scene_with_progres_"};
    for (auto _ : state) {
        for (const std::string& name : names) benchmark::DoNotOptimize(dispatcher::find_command(name));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK(BM_FindUnknownName);

// Logging off: the bodies' log lines would be most of what is measured.
struct App {
    App() { spdlog::set_level(spdlog::level::off); }
    ~App() { spdlog::set_level(spdlog::level::info); }

    config::AppServices services;
    test_support::RecordingSink events;
    platform::PlainMainLoop main_loop;
    test_support::FakeWindows windows;
    test_support::RecordingRunner runner;
    utils::downloader::CachedModelLocations locations{services.asr_models_cache};
    dispatcher::PluginTable plugins;
    dispatcher::Context context{services, events, main_loop, tasks, windows, runner, locations, plugins};
    platform::TaskPool tasks;
};

// Inline on the main thread: lookup, parsing, one argument, body, answer.
void BM_SyncCall(benchmark::State& state) {
    App app;
    int answers = 0;
    for (auto _ : state) {
        dispatcher::CommandCall call{"cancel_model_download", R"({"modelId":"model-Q8_0"})", nullptr,
                                     [&](dispatcher::Answer answer) { answers += answer.ok(); }};
        dispatcher::handle_call(app.context, std::move(call));
    }
    benchmark::DoNotOptimize(answers);
}
BENCHMARK(BM_SyncCall);

// To a pool worker and back: the body fails at once (no model manager).
void BM_AsyncCallRoundTrip(benchmark::State& state) {
    App app;
    for (auto _ : state) {
        std::promise<void> done;
        dispatcher::CommandCall call{"is_model_loaded", R"({"modelId":"model-Q8_0"})", nullptr,
                                     [&](dispatcher::Answer) { done.set_value(); }};
        dispatcher::handle_call(app.context, std::move(call));
        done.get_future().wait();
    }
}
BENCHMARK(BM_AsyncCallRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
