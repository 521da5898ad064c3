#pragma once
// What a press of a bound hot key turns into: "shortcut-triggered" for a
// scene's shortcut, with the double-tap rule while a recording runs, and
// "esc-cancel-triggered" for the Escape cancel key.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "events/event_sink.h"
#include "platform/hotkeys.h"

namespace app {
struct AppState;
}

namespace shortcuts {

// A second press of a scene's shortcut sooner than this after the first,
// while recording, is a double tap.
inline constexpr std::chrono::milliseconds kDoubleTapWindow{300};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Runs work once a delay has passed, on a thread of its own.
class TapTimer {
public:
    virtual ~TapTimer() = default;
    // False when no thread could be started (work then never runs).
    virtual bool start(std::chrono::milliseconds delay, std::function<void()> work) = 0;
};

// A thread per start; the destructor waits for those still running.
class ThreadTapTimer : public TapTimer {
public:
    ThreadTapTimer() = default;
    ~ThreadTapTimer() override;
    ThreadTapTimer(const ThreadTapTimer&) = delete;
    ThreadTapTimer& operator=(const ThreadTapTimer&) = delete;

    bool start(std::chrono::milliseconds delay, std::function<void()> work) override;

private:
    struct Running {
        std::thread thread;
        std::shared_ptr<bool> done;  // guarded by mutex_
    };
    std::mutex mutex_;
    std::vector<Running> running_;
};

// The facility with the timer its handlers start.
struct HotKeys {
    platform::GlobalHotKeys& facility;
    TapTimer& timer;
};

// What the handlers work with; every member outlives the handlers bound
// with it. A null state is an application state that is not available.
struct HandlerContext {
    std::shared_ptr<app::AppState> state;
    events::EventSink& events;
    TapTimer& timer;
    MonotonicClock now = std::chrono::steady_clock::now;
};

// The payload of "shortcut-triggered".
struct ShortcutTriggerPayload {
    std::string scene_id;
    bool skip_llm = false;  // a double tap while recording: no polishing
};

// Sends "shortcut-triggered" {sceneId, skipLlm} to every window; a refused
// emit is only logged.
void emit_shortcut_event(events::EventSink& events, std::string_view scene_id, bool skip_llm);

// One report of a scene's combination (main thread). Releases are ignored;
// idle, a press is sent at once; while recording, the first press waits
// for kDoubleTapWindow (a timer then sends it) and a second one inside the
// window is sent at once with skipLlm true.
void register_shortcut_handler(const HandlerContext& context, const std::string& scene_id, platform::HotKeyState state);

// The timer's work once the window has passed: sends the pending first tap
// of the scene unless a second press took it.
void confirm_single_tap(const HandlerContext& context, const std::string& scene_id);

// One report of Escape: each press sends "esc-cancel-triggered" (null
// payload) to every window.
void esc_cancel_handler(events::EventSink& events, platform::HotKeyState state);

}  // namespace shortcuts
