#pragma once
// In-place correction of a just-pasted dictation: after each paste the text
// is armed and a listen-only mouse listener runs; selecting part of it with
// a drag, double- or triple-click opens the pick window under the pointer,
// and an applied pick replaces the span in the target application, keeps
// the remembered text in step, logs the correction and learns the term.
//
// Process-wide state, each part behind its own lock and never two of them
// held at once: LAST, PICK_RECT, PENDING_PICK, SEQ. APP is set once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "events/event_sink.h"
#include "json/codec.h"
#include "platform/desktop_input.h"
#include "platform/main_thread.h"
#include "platform/task_pool.h"
#include "platform/window.h"
#include "services/app_services.h"
#include "utils/result.h"

namespace commands::tiloma_inplace {

using Clock = std::chrono::steady_clock;

// What the module works through; every member outlives the process's use
// of it (APP keeps a copy for the mouse listener).
struct Handle {
    std::shared_ptr<app::AppState> state;  // its clipboard lock
    config::AppServices* services = nullptr;
    events::EventSink* events = nullptr;
    platform::Windows* windows = nullptr;
    platform::DesktopInput* desktop = nullptr;
    platform::MainThread* main_thread = nullptr;
    platform::TaskPool* tasks = nullptr;
    // The product folder the pick window's web view keeps its data in.
    std::function<utils::Result<std::filesystem::path>()> app_root;
};

struct LastDictation {
    std::string text;  // as pasted, edited by every applied pick
    std::string raw;
    std::string scene_id;
    std::optional<std::int32_t> pid;  // the application that got the paste
    Clock::time_point armed_at;
};

struct PickPayload {
    std::string selected;
    std::string before;
    std::string after;
    std::string raw;
    std::string scene_id;
    std::uint64_t seq = 0;

    bool operator==(const PickPayload&) const = default;
};

// The pick window's frame in logical points of the desktop.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;
};

inline constexpr std::string_view kPickLabel = "pick";
inline constexpr double kPickWidth = 360;
inline constexpr double kPickHeight = 168;
inline constexpr std::chrono::seconds kArmedFor{1200};
inline constexpr std::chrono::milliseconds kSelectionDelay{120};
inline constexpr std::size_t kMaxSelectedChars = 60;
inline constexpr double kDragDistance = 5;
inline constexpr std::chrono::milliseconds kCopyKeyPause{20};
inline constexpr std::chrono::milliseconds kCopyPoll{30};
inline constexpr int kCopyPolls = 10;
inline constexpr std::uint64_t kSyntheticMs = 1500;

// The pick window's spec: "pick.html", never focused, always on top.
platform::WindowSpec pick_window_spec();

// Remembers the pasted dictation (replacing the one before) and starts the
// mouse listener once per process; sets APP on the first call.
void arm(const Handle& app, std::string text, std::string raw, std::string scene_id, std::optional<std::int32_t> pid);

// Sets APP when it is not set yet (first caller wins).
void set_app(const Handle& app);

// The mouse listener's body: hands each event to on_mouse_event until the
// desktop layer goes away; a listener that cannot be made is logged and
// lets the next arm try again.
void start_mouse_tap();

// The listener's callback: a release outside the open pick window hides it
// (logging "dismiss"), and a release that ends a selection gesture starts
// on_selection_gesture on a thread of its own. Never waits.
void on_mouse_event(const platform::MouseEvent& event);

// A drag of at least 5 points from the stored press, or a double or
// triple click.
bool is_selection_gesture(const std::optional<std::pair<double, double>>& press, double x, double y, int click_count);

// Reads the selection after a gesture released at (x, y) and opens the pick
// window when it lies in the armed dictation. serial: the selection's owner
// changes counted at the gesture's first press.
void on_selection_gesture(const Handle& app, double x, double y, std::uint64_t serial);

// The selection's text: the desktop's selected text when it changed since
// serial (white space alone: none, nothing else tried), else a Ctrl+C under
// the clipboard lock with the clipboard's whole content put back after.
std::optional<std::string> read_selection(const Handle& app, std::uint64_t serial);

// The payload for a selection in text; none when the trimmed selection is
// empty, longer than 60 characters or not in text.
std::optional<PickPayload> pick_payload(const std::string& selection, const std::string& text, const std::string& raw,
                                        const std::string& scene_id);

std::uint64_t now_seq();

// Where the pick window goes for the pointer at (x, y), in points, on the
// monitor (none: unclamped).
std::pair<double, double> pick_position(double x, double y, const std::optional<platform::Monitor>& monitor);

void show_pick(const Handle& app, PickPayload payload, double x, double y);
bool inside_pick(double x, double y);
void hide_pick(const Handle& app);
void log_dismiss();

// The pending payload, the window's frame and a copy of LAST, for tests
// and the commands.
std::optional<PickPayload> pending_pick();
std::optional<Rect> pick_rect();
std::optional<LastDictation> last_dictation();

struct PickApply {
    std::string original;
    std::string value;
    std::optional<std::string> kind;
    std::optional<std::int32_t> rank;
    std::optional<std::uint32_t> shown;
    std::optional<std::uint64_t> latency_ms;
};

// Async worker. Replaces the selection in the target application with
// value (one Backspace when it is empty), edits LAST, logs the correction
// and learns original → value. Fails with the paste's error text only.
utils::Result<void> tiloma_pick_apply(const Handle& app, const PickApply& pick);

// simulate_input through the handle (never on the main thread).
utils::Result<void> paste(const Handle& app, const std::string& text);

// Main thread: hides the window and logs "dismiss".
void tiloma_pick_close(const Handle& app);

// Main thread: a copy of the pending payload.
std::optional<PickPayload> tiloma_get_pick();

namespace detail {

// What the module takes from the system; an empty member keeps the real one.
struct Seams {
    std::function<Clock::time_point()> now;
    // Starts a gesture or listener thread (detached by default).
    std::function<void(std::function<void()>)> spawn;
};
void set_seams(Seams seams);

// No APP, dictation, pick or sequence, the listener marked not started.
void reset();

}  // namespace detail

}  // namespace commands::tiloma_inplace

template <>
struct json::Record<commands::tiloma_inplace::PickPayload> {
    using T = commands::tiloma_inplace::PickPayload;
    static constexpr std::string_view expecting = "struct PickPayload";
    static constexpr auto fields = std::tuple{
        json::field("selected", &T::selected), json::field("before", &T::before), json::field("after", &T::after),
        json::field("raw", &T::raw),           json::field("sceneId", &T::scene_id), json::field("seq", &T::seq),
    };
};
