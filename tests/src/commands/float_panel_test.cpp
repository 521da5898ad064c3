// The float panel commands on fake windows: placing and showing on a fake
// monitor, updates of a shown panel, hiding with its pause, height changes
// that keep the bottom edge, and the stored place. A temporary HOME holds
// float-panel-position.json.
#include "commands/float_panel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "float_panel/position.h"
#include "src/dispatcher/harness.h"
#include "support/fake_windows.h"
#include "support/gguf_writer.h"
#include "support/poison.h"
#include "support/recording_sink.h"
#include "support/scoped_env.h"
#include "support/spdlog_capture.h"
#include "utils/file.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using commands::float_panel::PanelContext;
using float_panel::FloatPanelState;
using platform::LogicalSize;
using platform::Monitor;
using platform::PhysicalPosition;
using Requests = std::vector<std::string>;

// Position and size are in physical pixels, while a panel's size is logical: the 480 × 40 panel
// covers 960 × 80 pixels at scale 2 and 720 × 60 at scale 1.5.
Monitor monitor_of(PhysicalPosition position, std::uint32_t width, std::uint32_t height, double scale) {
    return {position, {width, height}, scale};
}

// A capture handle for the AppState field: only its emptiness is read here.
std::shared_ptr<audio::capture::AudioCapture> some_capture() {
    // Only the address of this static is used. It gives the handle a non-null pointer that stays
    // valid for the whole run.
    static char placeholder = 0;
    // This is the aliasing constructor of shared_ptr over an empty owner: get() is non-null, so
    // the handle tests as set, but nothing is owned and no deleter runs. The pointer must not be
    // dereferenced, as no AudioCapture lives there.
    return {std::shared_ptr<void>(), reinterpret_cast<audio::capture::AudioCapture*>(&placeholder)};
}

// Members are initialised in declaration order, and that order matters here: home_ comes before
// the environment and the file path built from it, windows before panel, and context after
// everything it refers to. A member used by context has to stay above it.
class FloatPanelCommands : public ::testing::Test {
protected:
    // With these values the default place is easy to check by hand. The panel is centred at x =
    // (2880 - 960) / 2 = 960, its bottom edge sits 80 physical pixels above the monitor's at 1720,
    // and so its top is at 1720 - 80 = 1640.
    FloatPanelCommands() {
        panel->monitor = monitor_of({0, 0}, 2880, 1800, 2.0);
        panel->scale_factor = 2.0;
        panel->size = {480, 40};
    }

    // The parameter hides the fixture's member of the same name. The command reaches the AppState
    // through context, and this argument is only the record sent to the page.
    utils::Result<void> show(FloatPanelState state = {.visible = true, .status = "recording"}) {
        return commands::float_panel::show_float_panel(context, state);
    }
    utils::Result<void> hide(std::optional<std::string> reason = std::nullopt) {
        return commands::float_panel::hide_float_panel(context, reason);
    }
    // A height change gets the windows alone, without the context, so it has no way to reach the
    // marks or the event sink.
    utils::Result<void> set_height(bool expanded, std::optional<std::string> preview_height) {
        return commands::float_panel::set_float_panel_height(windows, expanded, preview_height);
    }

    // A new window in the panel's place, nothing requested yet.
    void fresh_panel() {
        // The new window starts without refusals, recorded requests or a monitor, so a test that
        // needs a monitor must set it again. Reassigning panel matters too: the old pointer would
        // keep the closed window alive and the checks would look at that one.
        windows.close("float-panel");
        panel = windows.add("float-panel");
    }

    // The first star unwraps the result of the lock, the second reads through the guard. That
    // needs a lock that is not poisoned, which is why the test that poisons this mark looks only
    // at the preview mark afterwards.
    bool panel_marked() { return **state.float_panel_visible.lock(); }
    bool preview_marked() { return **state.preview_visible.lock(); }

    // Also checks the target of each event: even "preview-window-hide" is addressed to the float
    // panel's window.
    std::vector<std::string> event_names() {
        std::vector<std::string> names;
        for (const auto& event : events.events()) {
            EXPECT_EQ(event.window, "float-panel") << event.name;
            names.push_back(event.name);
        }
        return names;
    }

    // The folders do not exist in a new HOME, so they are made first. The stream is a temporary
    // that closes at the end of its statement, so the text is on disk before a command reads it.
    void store(const std::string& text) {
        fs::create_directories(position_file_.parent_path());
        std::ofstream(position_file_, std::ios::binary) << text;
    }
    // A file that cannot be read gives "(none)", so a missing file shows up as an ordinary
    // mismatch in the comparison.
    std::string stored() {
        auto text = utils::read_file(position_file_);
        return text ? *text : "(none)";
    }

    fs::path home_ = fs::path(test_support::temp_dir()) / "home";
    // XDG_CONFIG_HOME takes precedence over ~/.config where it is set. Left in place, it would
    // lead the commands away from the temporary HOME and from position_file_.
    test_support::ScopedEnv xdg_{"XDG_CONFIG_HOME", nullptr};
    test_support::ScopedEnv env_home_{"HOME", home_.c_str()};
    fs::path position_file_ = home_ / ".config" / "tiloma" / "User Data" / "float-panel-position.json";

    app::AppState state;
    test_support::RecordingSink events;
    test_support::FakeWindows windows;
    std::shared_ptr<test_support::FakeWindow> panel = windows.add("float-panel");
    float_panel::ShowOrder order;
    int preinit_calls = 0;
    std::vector<std::chrono::milliseconds> pauses;
    // The callbacks make a command finish before it returns: spawn runs its task at once on the
    // calling thread, so counts and log lines are settled when show() comes back, and pause
    // records the wait instead of sleeping.
    PanelContext context{.state = state,
                         .events = events,
                         .windows = windows,
                         .order = order,
                         .preinit_audio_capture = [this]() -> utils::Result<void> {
                             ++preinit_calls;
                             return {};
                         },
                         .spawn = [](std::function<void()> task) { task(); },
                         .pause = [this](std::chrono::milliseconds wait) { pauses.push_back(wait); }};
};

TEST_F(FloatPanelCommands, AFirstShowPlacesTheCollapsedPanelAndMarksIt) {
    struct Case {
        const char* name;
        Monitor monitor;
        const char* stored;  // file content, none when null
        PhysicalPosition expected;
    };
    // Without a readable stored place the panel is centred 80 physical pixels above the monitor's
    // bottom, whatever the scale: at scale 1.5, y = 1080 - 80 - 60 = 940. The monitor's origin is
    // added: x = -1000 + (1000 - 480) / 2 = -740 and y = 50 + 800 - 80 - 40 = 730. Halving drops
    // the fraction towards zero, so -5 gives -2, not -3. A stored place is used as it stands, even
    // beyond a small monitor: 900 - 80 = 820.
    const Case cases[] = {
        {"default place at scale 2", monitor_of({0, 0}, 2880, 1800, 2.0), nullptr, {960, 1640}},
        {"stored place at scale 2", monitor_of({0, 0}, 2880, 1800, 2.0), R"({"x":100,"bottom":900})", {100, 820}},
        {"stored place on a small monitor", monitor_of({0, 0}, 300, 200, 2.0), R"({"x":100,"bottom":900})", {100, 820}},
        {"unreadable stored place", monitor_of({0, 0}, 2880, 1800, 2.0), R"({"x":100})", {960, 1640}},
        {"narrower than the panel: -5 halves to -2", monitor_of({0, 0}, 475, 300, 1.0), nullptr, {-2, 180}},
        {"scale 1.5: 60 physical pixels high", monitor_of({0, 0}, 1920, 1080, 1.5), nullptr, {600, 940}},
        {"a monitor away from the origin", monitor_of({-1000, 50}, 1000, 800, 1.0), nullptr, {-740, 730}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round must start as a first show. A file left from the round before would replace
        // the default place, and a mark still set would reduce the show to an update.
        fs::remove(position_file_);
        if (c.stored) store(c.stored);
        fresh_panel();
        panel->monitor = c.monitor;
        // A size the panel must not keep, so the check for 480 × 40 proves that the show resized
        // it.
        panel->size = {1, 1};
        ASSERT_TRUE(locks::set_unless_poisoned(state.float_panel_visible, false));
        ASSERT_TRUE(locks::set_unless_poisoned(state.preview_visible, false));
        events.clear();

        ASSERT_TRUE(show());
        // Size and position are set before the window is shown, so the panel does not appear at
        // its old place first.
        EXPECT_EQ(panel->requests(), (Requests{"primary_monitor", "set_size", "set_position", "show"}));
        EXPECT_EQ(panel->size, (LogicalSize{480, 40}));
        EXPECT_EQ(panel->position, c.expected);
        EXPECT_TRUE(panel->visible);
        EXPECT_TRUE(panel_marked());
        EXPECT_TRUE(preview_marked());
        EXPECT_EQ(event_names(), (std::vector<std::string>{"float-panel-update"}));
    }
}

TEST_F(FloatPanelCommands, TheUpdateCarriesTheWholeRecord) {
    ASSERT_TRUE(show({.visible = true, .status = "transcribing", .audio_duration = 3.0, .text_len = 7}));
    ASSERT_EQ(events.events().size(), 1u);
    // Fields that were not given are sent as null and not left out, and a whole number of seconds
    // keeps its decimal, 3.0.
    EXPECT_EQ(events.events()[0].payload,
              R"({"visible":true,"status":"transcribing","sceneName":null,"text":null,"modelId":null,"device":null,)"
              R"("audioDuration":3.0,"isTranscribing":null,"llmModelId":null,"hasLlmProfile":null,"textLen":7,)"
              R"("skipLlm":null,"segmentTranscribe":null})");
}

// The visible mark decides this: once it is set, a show leaves the window alone, so a panel that
// was moved or expanded is not pulled back to its collapsed start.
TEST_F(FloatPanelCommands, AShowWhileVisibleOnlySendsTheUpdate) {
    ASSERT_TRUE(show());
    // Expanded and dragged by the page meanwhile.
    ASSERT_TRUE(set_height(true, "medium"));
    panel->position = {300, 200};
    events.clear();
    // The count is taken after the height change, which made requests of its own. Only what the
    // second show adds is of interest.
    const auto before = panel->requests().size();

    ASSERT_TRUE(show({.visible = true, .status = "transcribing"}));
    EXPECT_EQ(panel->requests().size(), before);
    EXPECT_EQ(panel->position, (PhysicalPosition{300, 200}));
    EXPECT_EQ(panel->size, (LogicalSize{480, 160}));
    EXPECT_EQ(event_names(), (std::vector<std::string>{"float-panel-update"}));
}

// For a show, a missing monitor and a refused monitor query are the same: sizing and placing are
// skipped and the show still succeeds. A reset treats both as errors.
TEST_F(FloatPanelCommands, WithoutAMonitorThePanelIsShownWhereItIs) {
    panel->monitor = std::nullopt;
    ASSERT_TRUE(show());
    EXPECT_EQ(panel->requests(), (Requests{"primary_monitor", "show"}));
    panel->refuse("primary_monitor", "no screen");
    // The hide clears the mark, without which the next show would only send an update. It also
    // leaves "hide" as the last request, so finding "show" at the end proves that a new one was
    // made.
    ASSERT_TRUE(hide());
    ASSERT_TRUE(show());
    EXPECT_EQ(panel->requests().back(), "show");
    EXPECT_TRUE(panel_marked());
}

TEST_F(FloatPanelCommands, ShowFailures) {
    {
        SCOPED_TRACE("window refuses to show: marks unchanged");
        // The marks are written only after the window has accepted the show. Set earlier, they
        // would make the next attempt a mere update of a hidden panel.
        panel->refuse("show", "not now");
        EXPECT_EQ(show().error(), "Failed to show float panel: not now");
        EXPECT_FALSE(panel_marked());
        EXPECT_FALSE(preview_marked());
    }
    {
        SCOPED_TRACE("update refused: nothing else happens");
        fresh_panel();
        // Set to zero so that the check below counts this show alone, whatever the one above did.
        preinit_calls = 0;
        // The update goes out before any window request and before the preinitialisation, so a
        // refusal here ends the show with both untouched.
        events.fail_every_emit();
        EXPECT_EQ(show().error(), "Failed to emit float panel update: sink refused the event");
        EXPECT_TRUE(panel->requests().empty());
        EXPECT_EQ(preinit_calls, 0);
    }
    {
        SCOPED_TRACE("no window: no event");
        // A separate sink is needed, because the fixture's one refuses every event from here on.
        test_support::RecordingSink quiet;
        test_support::FakeWindows none;
        // The callbacks stay unset. The window is looked up first, so the show fails before it
        // would need one of them.
        PanelContext bare{.state = state, .events = quiet, .windows = none, .order = order};
        EXPECT_EQ(commands::float_panel::show_float_panel(bare, {.visible = true, .status = "idle"}).error(),
                  "Float panel window not found");
        EXPECT_EQ(commands::float_panel::set_float_panel_height(none, true, "low").error(),
                  "Float panel window not found");
        EXPECT_TRUE(quiet.events().empty());
    }
}

TEST_F(FloatPanelCommands, APoisonedCaptureLockFailsAfterTheUpdate) {
    // The capture lock is taken between the update and the window's show. The page has therefore
    // received its event although the command fails and the panel stays hidden.
    test_support::poison(state.audio_capture);
    EXPECT_EQ(show().error(), "poisoned lock: another task failed inside");
    EXPECT_EQ(event_names(), (std::vector<std::string>{"float-panel-update"}));
    EXPECT_FALSE(panel->visible);
    EXPECT_EQ(preinit_calls, 0);
}

// An unreadable mark is no error. The second show cannot tell that the panel is up, so it places
// and shows it again, which gives the same four requests twice.
TEST_F(FloatPanelCommands, APoisonedVisibleMarkCountsAsNotVisible) {
    ASSERT_TRUE(show());
    test_support::poison(state.float_panel_visible);
    ASSERT_TRUE(show());
    EXPECT_EQ(panel->requests(),
              (Requests{"primary_monitor", "set_size", "set_position", "show", "primary_monitor", "set_size",
                        "set_position", "show"}));
    EXPECT_TRUE(preview_marked());
}

TEST_F(FloatPanelCommands, AShowStartsThePreinitialisationOnlyWithoutACapture) {
    test_support::CapturedLogger log("commands::float_panel");
    ASSERT_TRUE(show());
    ASSERT_TRUE(show());
    // The second show only updates the panel, yet it starts the preinitialisation as well: what
    // counts is the empty capture field, not the panel's mark.
    EXPECT_EQ(preinit_calls, 2);
    **state.audio_capture.lock() = some_capture();
    ASSERT_TRUE(show());
    EXPECT_EQ(preinit_calls, 2);

    **state.audio_capture.lock() = nullptr;
    // This replacement does not count its calls, so the log takes over as evidence. Its failure is
    // only a warning and the show still succeeds. The two success lines counted below come from
    // the first two shows.
    context.preinit_audio_capture = []() -> utils::Result<void> { return utils::fail("no microphone"); };
    ASSERT_TRUE(show());
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        test_support::LoggedLine{spdlog::level::warn, "[show_float_panel] 预初始化音频捕获失败: no microphone"}),
              lines.end());
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         test_support::LoggedLine{spdlog::level::info, "[show_float_panel] 预初始化音频捕获完成"}),
              2);
}

// The events go out first and the wait follows, so the page has 150 ms before its window shrinks
// to 1 × 1 and disappears.
TEST_F(FloatPanelCommands, HideSendsBothEventsPausesThenShrinksAndHides) {
    test_support::CapturedLogger log("commands::float_panel");
    ASSERT_TRUE(show());
    events.clear();
    ASSERT_TRUE(hide());
    EXPECT_EQ(event_names(), (std::vector<std::string>{"float-panel-hide", "preview-window-hide"}));
    EXPECT_EQ(events.events()[0].payload, "null");
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{150ms}));
    // Copied into a local because both iterators below must belong to one vector. Only the last
    // two requests are compared, as those of the show come before them.
    const Requests requests = panel->requests();
    EXPECT_EQ(Requests(requests.end() - 2, requests.end()), (Requests{"set_size", "hide"}));
    EXPECT_EQ(panel->size, (LogicalSize{1, 1}));
    EXPECT_FALSE(panel->visible);
    EXPECT_FALSE(panel_marked());
    EXPECT_FALSE(preview_marked());
    const auto lines = log.lines();
    // A hide without a reason is logged with the caller "unknown".
    for (const char* line : {"[HIDE] hide_float_panel called by: unknown",
                             "[HIDE] Float panel and preview window hidden successfully (caller: unknown)"}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), test_support::LoggedLine{spdlog::level::info, line}),
                  lines.end())
            << line;
    }

    // The next show starts collapsed at its place again.
    ASSERT_TRUE(show());
    EXPECT_EQ(panel->size, (LogicalSize{480, 40}));
    EXPECT_EQ(panel->position, (PhysicalPosition{960, 1640}));
}

// The marks are cleared only once the window has accepted the hide. They stay set here, so the
// show that follows sends its update and makes no window request.
TEST_F(FloatPanelCommands, ARefusedWindowHideKeepsBothMarks) {
    ASSERT_TRUE(show());
    panel->refuse("hide", "busy");
    EXPECT_EQ(hide("workflow-complete").error(), "Failed to hide float panel: busy");
    EXPECT_TRUE(panel_marked());
    EXPECT_TRUE(preview_marked());
    const auto before = panel->requests().size();
    ASSERT_TRUE(show());
    EXPECT_EQ(panel->requests().size(), before);
}

// Unlike a show, a hide does not fail for want of a window. If the marks stayed set, the first
// show of a newly made panel would only send an update and never bring it up.
TEST_F(FloatPanelCommands, HideWithoutAWindowStillClearsTheMarks) {
    ASSERT_TRUE(show());
    windows.close("float-panel");
    events.clear();
    ASSERT_TRUE(hide("esc-cancel"));
    EXPECT_EQ(event_names(), (std::vector<std::string>{"float-panel-hide", "preview-window-hide"}));
    EXPECT_FALSE(panel_marked());
    EXPECT_FALSE(preview_marked());
}

TEST_F(FloatPanelCommands, ARefusedHideEventStopsTheHide) {
    ASSERT_TRUE(show());
    // The hide event is the first step, so its refusal ends the command before the pause, with the
    // window and the marks as they were.
    events.fail_every_emit();
    EXPECT_EQ(hide().error(), "Failed to emit float panel hide: sink refused the event");
    EXPECT_TRUE(pauses.empty());
    EXPECT_TRUE(panel->visible);
    EXPECT_TRUE(panel_marked());
}

TEST_F(FloatPanelCommands, AShowDuringTheHidesPauseStaysShown) {
    ASSERT_TRUE(show());
    events.clear();
    // The pause callback runs a show in the middle of the hide. ASSERT_TRUE is allowed because the
    // lambda returns void, but a failure there leaves only the lambda and not the test.
    context.pause = [this](std::chrono::milliseconds) {
        ASSERT_TRUE(show({.visible = true, .status = "recording"}));
    };
    // After its pause the hide finds that a newer show has come in, and it succeeds without
    // shrinking, hiding or clearing marks. The size of 480 × 40 below proves that the step to 1 ×
    // 1 was skipped.
    ASSERT_TRUE(hide("workflow-complete"));
    EXPECT_EQ(event_names(), (std::vector<std::string>{"float-panel-hide", "preview-window-hide", "float-panel-update"}));
    EXPECT_TRUE(panel->visible);
    EXPECT_EQ(panel->size, (LogicalSize{480, 40}));
    EXPECT_TRUE(panel_marked());
    EXPECT_TRUE(preview_marked());

    // A hide with no show in its pause hides as usual.
    context.pause = [](std::chrono::milliseconds) {};
    // Only a show made during this hide's own pause holds it back. The ones before it do not
    // count.
    ASSERT_TRUE(hide());
    EXPECT_FALSE(panel->visible);
    EXPECT_FALSE(panel_marked());
}

TEST_F(FloatPanelCommands, HeightChangesKeepTheBottomEdge) {
    struct Case {
        const char* name;
        double scale;
        PhysicalPosition at;  // outer position; the panel is 480×40 logical
        bool expanded;
        std::optional<std::string> preview_height;
        LogicalSize size;
        PhysicalPosition moved_to;
    };
    // The bottom edge is y plus the old physical height, and the new height is taken off it.
    // Medium at scale 2: 500 + 80 = 580, then 580 - 320 = 260. At scale 1.5: 1000 + 60 = 1060,
    // then 1060 - 240 = 820. Names are matched with their case, and a name that does not match, or
    // none, gives the full 280. When collapsed, the name is ignored.
    const Case cases[] = {
        {"medium at scale 2", 2.0, {100, 500}, true, "medium", {480, 160}, {100, 260}},
        {"collapsed whatever the name", 2.0, {100, 500}, false, "high", {480, 40}, {100, 500}},
        {"low", 2.0, {100, 500}, true, "low", {480, 100}, {100, 380}},
        {"high", 2.0, {100, 500}, true, "high", {480, 280}, {100, 20}},
        {"High is not a name", 2.0, {100, 500}, true, "High", {480, 280}, {100, 20}},
        {"MEDIUM is not a name", 2.0, {100, 500}, true, "MEDIUM", {480, 280}, {100, 20}},
        {"absent", 2.0, {100, 500}, true, std::nullopt, {480, 280}, {100, 20}},
        {"medium at scale 1.5: 240 physical", 1.5, {0, 1000}, true, "medium", {480, 160}, {0, 820}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The scale is set on the monitor and on the window so that the two agree. Size and
        // position are reset as well, because the case before has moved the panel.
        panel->monitor = monitor_of({0, 0}, 2880, 1800, c.scale);
        panel->scale_factor = c.scale;
        panel->size = {480, 40};
        panel->position = c.at;
        ASSERT_TRUE(set_height(c.expanded, c.preview_height));
        EXPECT_EQ(panel->size, c.size);
        EXPECT_EQ(panel->position, c.moved_to);
    }
    // Expanding, then collapsing, comes back to the same place.
    panel->monitor = monitor_of({0, 0}, 2880, 1800, 2.0);
    panel->scale_factor = 2.0;
    panel->size = {480, 40};
    panel->position = {100, 500};
    ASSERT_TRUE(set_height(true, "medium"));
    ASSERT_TRUE(set_height(false, std::nullopt));
    EXPECT_EQ(panel->position, (PhysicalPosition{100, 500}));
    EXPECT_FALSE(panel_marked());
}

TEST_F(FloatPanelCommands, HeightChangeFallbacks) {
    {
        SCOPED_TRACE("unreadable outer position: the default place");
        panel->refuse("outer_position", "gone");
        ASSERT_TRUE(set_height(true, std::nullopt));
        // The old bottom edge is unknown, so the default one is used: 1720 less the full height of
        // 280 × 2 = 560 pixels gives 1160.
        EXPECT_EQ(panel->position, (PhysicalPosition{960, 1720 - 560}));
    }
    {
        SCOPED_TRACE("no primary monitor: nothing changes");
        // The new window has no monitor and no longer refuses its outer position.
        fresh_panel();
        panel->position = {5, 6};
        panel->size = {480, 40};
        ASSERT_TRUE(set_height(true, "low"));
        EXPECT_EQ(panel->requests(), (Requests{"primary_monitor"}));
        EXPECT_EQ(panel->size, (LogicalSize{480, 40}));
        // A refused query counts as no monitor here too: the command succeeds and changes nothing.
        panel->refuse("primary_monitor", "no screen");
        ASSERT_TRUE(set_height(true, "low"));
        EXPECT_EQ(panel->position, (PhysicalPosition{5, 6}));
    }
}

// The file holds the bottom edge and not the top, so saving an expanded panel gives the same place
// as a collapsed one: 1640 + 80 and 1400 + 320 are both 1720.
TEST_F(FloatPanelCommands, SaveStoresTheBottomEdge) {
    panel->position = {960, 1640};
    ASSERT_TRUE(commands::float_panel::save_float_panel_position(windows));
    EXPECT_EQ(stored(), R"({"x":960,"bottom":1720})");
    // Expanded to 320 physical pixels on the same bottom line.
    panel->size = {480, 160};
    panel->position = {960, 1400};
    ASSERT_TRUE(commands::float_panel::save_float_panel_position(windows));
    EXPECT_EQ(stored(), R"({"x":960,"bottom":1720})");
    // Negative coordinates come back unchanged.
    panel->position = {-1500, -300};
    ASSERT_TRUE(commands::float_panel::save_float_panel_position(windows));
    // Read back through the loader, which the shows depend on, to cover negative values both ways:
    // -300 + 320 = 20.
    EXPECT_EQ(float_panel::load_float_panel_position(), (float_panel::FloatPanelPosition{-1500, 20}));

    panel->refuse("outer_size", "size unknown");
    EXPECT_EQ(commands::float_panel::save_float_panel_position(windows).error(), "size unknown");
}

TEST_F(FloatPanelCommands, ResetMovesToTheDefaultPlaceForTheCurrentSizeAndStoresIt) {
    struct Case {
        const char* name;
        Monitor monitor;
        LogicalSize size;  // at scale 2
        PhysicalPosition moved_to;
        const char* stored;
    };
    // The bottom comes from the monitor and the top from the current height: 1720 - 320 = 1400
    // when expanded. In the last case x = (955 - 960) / 2 is cut to -2, the bottom is 400 - 80 =
    // 320 and the top 320 - 80 = 240.
    const Case cases[] = {
        {"collapsed", monitor_of({0, 0}, 2880, 1800, 2.0), {480, 40}, {960, 1640}, R"({"x":960,"bottom":1720})"},
        {"expanded keeps its height", monitor_of({0, 0}, 2880, 1800, 2.0), {480, 160}, {960, 1400},
         R"({"x":960,"bottom":1720})"},
        {"wider than the monitor by 5", monitor_of({0, 0}, 955, 400, 2.0), {480, 40}, {-2, 240},
         R"({"x":-2,"bottom":320})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        panel->monitor = c.monitor;
        panel->size = c.size;
        // A place that no case expects, so a reset that did not move the panel would be noticed.
        panel->position = {7, 7};
        ASSERT_TRUE(commands::float_panel::reset_float_panel_position(windows));
        EXPECT_EQ(panel->position, c.moved_to);
        EXPECT_EQ(stored(), c.stored);
    }
}

TEST_F(FloatPanelCommands, ResetFailuresMoveAndStoreNothing) {
    store(R"({"x":1,"bottom":2})");
    panel->position = {7, 7};
    panel->monitor = std::nullopt;
    EXPECT_EQ(commands::float_panel::reset_float_panel_position(windows).error(), "Primary monitor not found");
    panel->monitor = monitor_of({0, 0}, 2880, 1800, 2.0);
    // The window is moved before the place is stored, so a refused move leaves the file as it was.
    panel->refuse("set_position", "pinned");
    EXPECT_EQ(commands::float_panel::reset_float_panel_position(windows).error(), "pinned");
    // The refusal of set_position still stands. The monitor's text is the one returned because the
    // monitor is asked first.
    panel->refuse("primary_monitor", "no screen");
    EXPECT_EQ(commands::float_panel::reset_float_panel_position(windows).error(), "no screen");
    EXPECT_EQ(panel->position, (PhysicalPosition{7, 7}));
    EXPECT_EQ(stored(), R"({"x":1,"bottom":2})");
}

TEST_F(FloatPanelCommands, GetGivesTheCurrentCornerNotTheFile) {
    panel->position = {960, 1640};
    ASSERT_TRUE(commands::float_panel::save_float_panel_position(windows));
    panel->position = {10, -20};  // dragged, not saved
    auto corner = commands::float_panel::get_float_panel_position(windows);
    ASSERT_TRUE(corner) << corner.error();
    EXPECT_EQ(*corner, (std::vector<std::int32_t>{10, -20}));
    EXPECT_EQ(stored(), R"({"x":960,"bottom":1720})");
    panel->refuse("outer_position", "gone");
    EXPECT_EQ(commands::float_panel::get_float_panel_position(windows).error(), "Failed to get position: gone");
    windows.close("float-panel");
    // Both commands run while the list is built, before the first check, and both look for the
    // window that was just closed.
    for (const auto& failed : {commands::float_panel::save_float_panel_position(windows),
                               commands::float_panel::reset_float_panel_position(windows)}) {
        EXPECT_EQ(failed.error(), "Float panel window not found");
    }
    EXPECT_EQ(commands::float_panel::get_float_panel_position(windows).error(), "Float panel window not found");
}

// Through the dispatcher: the rows read their arguments before any step runs.
TEST_F(FloatPanelCommands, TheRowsReadTheirArguments) {
    // The harness has its own windows, events and state, so the fixture's are idle here. HOME is
    // shared, which is why stored() sees what the harness's commands write.
    test_support::DispatchHarness app;
    const auto window = app.windows.add("float-panel");
    window->monitor = monitor_of({0, 0}, 2880, 1800, 2.0);
    window->scale_factor = 2.0;
    EXPECT_EQ(app.answer_text("show_float_panel", R"({"state":{"visible":true,"textLen":-1,"status":"idle"}})"),
              "error: invalid args `state` for command `show_float_panel`: invalid value: integer `-1`, expected u32");
    EXPECT_EQ(app.answer_text("show_float_panel", R"({"state":{"visible":true}})"),
              "error: invalid args `state` for command `show_float_panel`: missing field `status`");
    EXPECT_TRUE(app.events.events().empty());
    EXPECT_TRUE(window->requests().empty());

    // The integer 3 is accepted for the duration and sent on as 3.0.
    EXPECT_EQ(app.answer_text("show_float_panel", R"({"state":{"visible":true,"status":"idle","audioDuration":3}})"),
              "null");
    ASSERT_EQ(app.events.events().size(), 1u);
    EXPECT_NE(app.events.events()[0].payload.find(R"("audioDuration":3.0)"), std::string::npos);
    EXPECT_EQ(window->position, (PhysicalPosition{960, 1640}));
    EXPECT_EQ(**app.context.state->float_panel_visible.lock(), true);

    EXPECT_EQ(app.answer_text("set_float_panel_height", R"({"expanded":true,"previewHeight":"medium"})"), "null");
    EXPECT_EQ(window->position, (PhysicalPosition{960, 1400}));
    EXPECT_EQ(app.answer_text("save_float_panel_position"), "null");
    EXPECT_EQ(stored(), R"({"x":960,"bottom":1720})");
    EXPECT_EQ(app.answer_text("get_float_panel_position"), "[960,1400]");
    // The panel is still 160 high, so the default place for this size is where it already stands,
    // and the corner read next is the same [960,1400].
    EXPECT_EQ(app.answer_text("reset_float_panel_position"), "null");
    EXPECT_EQ(app.answer_text("get_float_panel_position"), "[960,1400]");
    EXPECT_EQ(app.answer_text("hide_float_panel", R"({"reason":null})"), "null");
    EXPECT_EQ(**app.context.state->float_panel_visible.lock(), false);
    EXPECT_EQ(app.answer_text("set_float_panel_height", R"({"previewHeight":"low"})"),
              "error: invalid args `expanded` for command `set_float_panel_height`: "
              "command set_float_panel_height missing required key expanded");
}

}  // namespace
