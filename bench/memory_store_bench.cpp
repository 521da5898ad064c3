// One changing with_store call on the memory store of N items: the change
// and the whole-file save (pretty JSON, an owner-only temporary file
// flushed to disk and renamed over tiloma-memory.json), on the calling
// thread as the memory commands run it on the main thread.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <spdlog/spdlog.h>

#include "cloud_settings/settings.h"
#include "memory/store.h"
#include "platform/app_data_dir.h"

namespace {

namespace tm = commands::tiloma_memory;
namespace ts = commands::tiloma_settings;

// The index alone decides kind and status, so the mix repeats every six items: item 0 is an
// approved term, item 1 a pending memo, item 3 a pending term. Only the id comes from elsewhere.
tm::MemoryItem item(std::size_t i) {
    const bool term = i % 3 == 0;
    tm::MemoryItem made{.id = ts::new_id(),
                        .kind = term ? "term" : "memo",
                        .text = term ? "术语 " + std::to_string(i) : "明天上午十点和设计组开会，讨论第 " + std::to_string(i) + " 版",
                        .created_at = 1'700'000'000'000 + i,
                        .updated_at = 1'700'000'000'000 + i,
                        .status = i % 2 == 0 ? "approved" : "pending"};
    if (term) made.aliases = {"shu yu " + std::to_string(i)};
    if (!term) made.source_app = "org.gnome.TextEditor";
    return made;
}

void BM_WithStoreSave(benchmark::State& state) {
    // Keeps info messages out of the measured time.
    spdlog::set_level(spdlog::level::warn);
    const std::filesystem::path home = std::filesystem::temp_directory_path() / "tiloma_memory_store_bench";
    // A store left by an interrupted run would otherwise be loaded and add to the item count.
    std::filesystem::remove_all(home);
    // The variable must be set before the stores are used, since the data directory is derived
    // from it.
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    // The library may call this function several times while choosing an iteration count, and both
    // stores outlive a call; without the resets items would pile up.
    ts::detail::reset();
    tm::detail::reset();
    ts::init({nullptr, platform::app_data_dir});
    const auto count = static_cast<std::size_t>(state.range(0));
    // Filling and the first save happen before the loop and stay untimed.
    auto filled = tm::with_store([&](tm::MemoryStore& store) {
        for (std::size_t i = 0; i < count; ++i) store.items.push_back(item(i));
        return tm::save_to_disk(store);
    });
    if (!filled) state.SkipWithError(filled.error().c_str());
    std::uint32_t hits = 0;
    for (auto _ : state) {
        auto saved = tm::with_store([&](tm::MemoryStore& store) {
            // Each iteration writes a new hit count, so the saved content differs every time.
            store.items[count / 2].hits = ++hits;
            store.items[count / 2].updated_at = tm::now_ms();
            return tm::save_to_disk(store);
        });
        if (!saved) state.SkipWithError(saved.error().c_str());
    }
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(home / platform::kAppIdentifier / tm::kMemoryFile));
    std::filesystem::remove_all(home);
}

BENCHMARK(BM_WithStoreSave)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
