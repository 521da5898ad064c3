// The float panel and preview commands on fake windows with an event sink
// that drops what it gets: the update the main page sends on every status
// change, a hide-and-show cycle (reading the stored place each show), and
// one append to a long preview text (the whole text goes into the event).
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "app/app_state.h"
#include "commands/float_panel.h"
#include "commands/preview.h"
#include "float_panel/position.h"
#include "support/fake_windows.h"
#include "support/gguf_writer.h"

namespace {

// Both calls report success, so the commands carry on as after a real delivery. The times include
// building the event value but no transport.
class DroppingSink : public events::EventSink {
public:
    utils::Result<void> emit(std::string_view, const json::Value&) override { return {}; }
    utils::Result<void> emit_to(std::string_view, std::string_view, const json::Value&) override { return {}; }
};

// The static makes the set-up run once per process, however many panels are built. HOME points to
// a temporary directory and XDG_CONFIG_HOME, which would take precedence over it, is removed
// before the position is stored, so the write stays out of the user's own settings.
void quiet_home() {
    static const bool done = [] {
        spdlog::set_level(spdlog::level::off);
        const std::string home = (std::filesystem::path(test_support::temp_dir()) / "home").string();
        setenv("HOME", home.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        return float_panel::store_float_panel_position({100, 900}).ok();
    }();
    if (!done) throw std::runtime_error("the stored place cannot be written");
}

// Members are initialised in the order they are declared: window needs windows, and context needs
// state, events, windows and order, so these must stay above it. The constructor body runs after
// all of them.
struct Panel {
    Panel() {
        quiet_home();
        window->monitor = platform::Monitor{{0, 0}, {2880, 1800}, 2.0};
        window->scale_factor = 2.0;
    }

    app::AppState state;
    DroppingSink events;
    test_support::FakeWindows windows;
    std::shared_ptr<test_support::FakeWindow> window = windows.add("float-panel");
    float_panel::ShowOrder order;
    // The pause does nothing, so a wait that a command asks for through it adds no time.
    commands::float_panel::PanelContext context{.state = state,
                                                .events = events,
                                                .windows = windows,
                                                .order = order,
                                                .pause = [](std::chrono::milliseconds) {}};
    float_panel::FloatPanelState status{.visible = true,
                                        .status = "transcribing",
                                        .scene_name = "默认场景",
                                        .model_id = "sensevoice-small",
                                        .device = "GPU",
                                        .audio_duration = 12.5,
                                        .is_transcribing = true,
                                        .text_len = 120};
};

void BM_ShowUpdate(benchmark::State& state) {
    Panel panel;
    // The first show is outside the loop, which leaves only updates of a panel already shown to be
    // timed.
    if (!commands::float_panel::show_float_panel(panel.context, panel.status)) state.SkipWithError("show failed");
    for (auto _ : state) {
        if (!commands::float_panel::show_float_panel(panel.context, panel.status)) state.SkipWithError("update failed");
    }
}
BENCHMARK(BM_ShowUpdate);

// Each pass ends with a hide, so the next one starts from a hidden panel again. The reported time
// covers both commands.
void BM_HideThenShow(benchmark::State& state) {
    Panel panel;
    for (auto _ : state) {
        if (!commands::float_panel::show_float_panel(panel.context, panel.status)) state.SkipWithError("show failed");
        if (!commands::float_panel::hide_float_panel(panel.context, std::string("workflow-complete"))) {
            state.SkipWithError("hide failed");
        }
    }
}
BENCHMARK(BM_HideThenShow);

// One 20-character segment appended to a text of range(0) characters.
void BM_AppendPreviewText(benchmark::State& state) {
    Panel panel;
    commands::preview::PreviewContext context{panel.state, panel.events, panel.windows};
    // One byte per character here, while each character of the segment takes three bytes in UTF-8.
    const std::string base(static_cast<std::size_t>(state.range(0)), 'a');
    const std::string segment = "今天的会议改到下午三点钟开始请大家准时参加";
    for (auto _ : state) {
        // Puts the text back to its starting length outside the timing; otherwise it would grow
        // with each pass and the size under test would drift. The lock is a temporary that ends
        // with its statement, before append_preview_text runs.
        state.PauseTiming();
        **panel.state.preview_text.lock() = base;
        state.ResumeTiming();
        if (!commands::preview::append_preview_text(context, segment)) state.SkipWithError("append failed");
    }
}
// Steps of a hundredfold show how the cost grows with the text already there.
BENCHMARK(BM_AppendPreviewText)->Arg(100)->Arg(10'000)->Arg(1'000'000);

}  // namespace

BENCHMARK_MAIN();
