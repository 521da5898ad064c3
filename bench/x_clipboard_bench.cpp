// The X clipboard layer on an Xvfb of its own: our text set through the
// owner thread and read back through a second connection, by size (past
// 256 KiB in INCR pieces), and saving a large owner's content whole.
#include <benchmark/benchmark.h>

#include <string>

#include "shell/x_desktop_input.h"
#include "support/display_session.h"

namespace {

test_support::DisplaySession& display() {
    static test_support::DisplaySession session;
    return session;
}

platform::DesktopInput& desktop() {
    static const auto input = shell::make_x_desktop_input(display().display());
    return *input;
}

std::string text_of(std::size_t size) {
    std::string text;
    while (text.size() < size) text += "clipboard text " + std::to_string(text.size()) + "\n";
    text.resize(size);
    return text;
}

void BM_SetAndReadText(benchmark::State& state) {
    if (!display().started()) return state.SkipWithError(display().error().c_str());
    const std::string text = text_of(static_cast<std::size_t>(state.range(0)));
    auto clipboard = desktop().open_clipboard();
    if (!clipboard) return state.SkipWithError(clipboard.error().c_str());
    for (auto _ : state) {
        if (!(*clipboard)->set_text(text)) return state.SkipWithError("set_text failed");
        auto read = (*clipboard)->text();
        if (!read || read->size() != text.size()) return state.SkipWithError("read back failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SetAndReadText)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// Saving reads TARGETS and each of the four text forms.
void BM_SaveContent(benchmark::State& state) {
    if (!display().started()) return state.SkipWithError(display().error().c_str());
    const std::string text = text_of(static_cast<std::size_t>(state.range(0)));
    auto clipboard = desktop().open_clipboard();
    if (!clipboard || !(*clipboard)->set_text(text)) return state.SkipWithError("clipboard not set");
    for (auto _ : state) {
        auto saved = (*clipboard)->save();
        if (!saved || saved->formats.size() != 4) return state.SkipWithError("save failed");
    }
}
BENCHMARK(BM_SaveContent)->Arg(1 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
