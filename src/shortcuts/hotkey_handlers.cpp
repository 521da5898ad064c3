/*
 * Turns reports of pressed keys into events. A press that finds no recording running is sent at
 * once; during a recording it is noted in the application state's pending_first_taps map and a
 * timer thread is started. Whichever takes the map entry first, a second press or
 * confirm_single_tap on the timer thread, settles what is sent, so looking an entry up and erasing
 * it must stay under one hold of the map's lock. ThreadTapTimer has a mutex of its own for its
 * threads and their done flags.
 */
#include "shortcuts/hotkey_handlers.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/app_state.h"
#include "json/codec.h"
#include "logging/logging.h"
#include "utils/thread.h"

// The strings are the payload's key names on the receiving side. The specialization has to stand
// ahead of emit_shortcut_event, whose to_value call uses it.
template <>
struct json::Record<shortcuts::ShortcutTriggerPayload> {
    using T = shortcuts::ShortcutTriggerPayload;
    static constexpr std::string_view expecting = "struct ShortcutTriggerPayload";
    static constexpr auto fields = std::tuple{
        json::field("sceneId", &T::scene_id),
        json::field("skipLlm", &T::skip_llm),
    };
};

namespace shortcuts {

namespace {

constexpr std::string_view kTarget = "shortcuts";
constexpr long long kWindowMs = kDoubleTapWindow.count();

// Pads the milliseconds to three digits: 12005 ms reads "12.005s". The steady clock's epoch is
// arbitrary, so only differences between these times mean something.
std::string time_text(std::chrono::steady_clock::time_point time) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return fmt::format("{}.{:03}s", ms / 1000, ms % 1000);
}

}  // namespace

// The list is swapped out under the lock but joined without it: each thread takes mutex_ to set
// its done flag, and joining with the lock held would wait forever. A timer still sleeping is
// waited out and its work still runs.
ThreadTapTimer::~ThreadTapTimer() {
    std::vector<Running> running;
    {
        std::lock_guard lock(mutex_);
        running.swap(running_);
    }
    for (auto& timer : running) timer.thread.join();
}

bool ThreadTapTimer::start(std::chrono::milliseconds delay, std::function<void()> work) {
    std::lock_guard lock(mutex_);
    // Joins the threads that have finished, so the list does not grow with every tap. The flag is
    // set under mutex_ as a thread's last step, so one seen as done no longer needs the lock held
    // here and the join is brief.
    std::erase_if(running_, [](Running& timer) {
        if (!*timer.done) return false;
        timer.thread.join();
        return true;
    });
    auto done = std::make_shared<bool>(false);
    try {
        std::thread thread = utils::spawn_thread("double-tap", [this, delay, done, work = std::move(work)] {
            std::this_thread::sleep_for(delay);
            work();
            // Taken only after work has run, so long work does not block start. As start holds the
            // mutex until the entry is in the list, even a zero delay cannot mark a thread done
            // before it is listed.
            std::lock_guard finished(mutex_);
            *done = true;
        });
        running_.push_back({std::move(thread), std::move(done)});
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void emit_shortcut_event(events::EventSink& events, std::string_view scene_id, bool skip_llm) {
    const auto log = logging::logger(kTarget);
    log->info("[EMIT] About to emit shortcut-triggered: scene_id={}, skip_llm={}", scene_id, skip_llm);
    const json::Value payload = json::to_value(ShortcutTriggerPayload{std::string(scene_id), skip_llm});
    if (auto sent = events.emit("shortcut-triggered", payload); !sent) {
        log->error("[EMIT] Failed to emit shortcut event: {}", sent.error());
        return;
    }
    log->info("[EMIT] Successfully emitted shortcut-triggered: scene_id={}, skip_llm={}", scene_id, skip_llm);
}

void register_shortcut_handler(const HandlerContext& context, const std::string& scene_id, platform::HotKeyState state) {
    if (state == platform::HotKeyState::released) return;
    // Read before any lock is taken, so waiting for one does not stretch the measured gap between
    // two taps.
    const auto press = context.now();
    const auto log = logging::logger(kTarget);
    if (!context.state) {
        log->error("Failed to get AppState for scene: {}", scene_id);
        return;
    }
    app::AppState& app_state = *context.state;
    // A flag that cannot be read counts as idle, so the press is sent rather than lost.
    if (!locks::read_or(app_state.is_recording, false)) {
        log->info("Shortcut pressed while idle, emitting immediately (scene: {})", scene_id);
        emit_shortcut_event(context.events, scene_id, false);
        return;
    }

    log->info("[SHORTCUT] Recording in progress, checking for double-tap (scene: {}, time: {})", scene_id,
              time_text(press));
    // Carries the finding out of the block, so that the map's lock is released before the event is
    // sent.
    bool double_tap = false;
    if (auto pending = app_state.pending_first_taps.lock()) {
        const auto found = (*pending)->find(scene_id);
        if (found != (*pending)->end()) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(press - found->second).count();
            log->info("[SHORTCUT] Found pending first tap at {}, elapsed: {}ms", time_text(found->second), elapsed);
            // The elapsed time is cut to whole milliseconds and the limit is exclusive: 299 ms
            // makes a double tap, 300 ms does not.
            if (elapsed < kWindowMs) {
                (*pending)->erase(found);
                log->info("[SHORTCUT] Double-tap DETECTED for scene: {} (elapsed: {}ms < {}ms window), will emit "
                          "skip_llm=true",
                          scene_id, elapsed, kWindowMs);
                double_tap = true;
            } else {
                log->info("[SHORTCUT] First tap too old ({}ms >= {}ms), treating as new single-tap", elapsed, kWindowMs);
            }
        } else {
            log->info("[SHORTCUT] No pending first tap found, this is first tap");
        }
    }
    if (double_tap) {
        log->info("[SHORTCUT] Emitting shortcut-triggered with skip_llm=true (double-tap)");
        emit_shortcut_event(context.events, scene_id, true);
        return;
    }

    log->info("[SHORTCUT] Recording first tap for scene: {} at {}, will emit skip_llm=false after {}ms if no "
              "double-tap",
              scene_id, time_text(press), kWindowMs);
    // Stored before the timer starts, so that the timer's work finds it. Assignment also
    // overwrites the time of a first tap that was too old.
    if (auto pending = app_state.pending_first_taps.lock()) (**pending)[scene_id] = press;
    if (context.timer.start(kDoubleTapWindow, [context, scene_id] { confirm_single_tap(context, scene_id); })) return;

    // Without a timer nothing would send the tap: it is sent now, unless a
    // press since took it.
    log->error("[SHORTCUT] No double-tap timer could be started for scene: {}, emitting the single tap now", scene_id);
    confirm_single_tap(context, scene_id);
}

void confirm_single_tap(const HandlerContext& context, const std::string& scene_id) {
    if (!context.state) return;
    auto pending = context.state->pending_first_taps.lock();
    if (!pending) return;
    const auto log = logging::logger(kTarget);
    // No entry means a second press has already sent the scene with skip_llm true; sending here as
    // well would trigger it twice.
    const auto found = (*pending)->find(scene_id);
    if (found == (*pending)->end()) {
        log->info("Trigger for scene: {} was consumed by double-tap, skipping delayed emit", scene_id);
        return;
    }
    (*pending)->erase(found);
    log->info("Single-tap confirmed for scene: {}, emitting skip_llm=false", scene_id);
    emit_shortcut_event(context.events, scene_id, false);
}

void esc_cancel_handler(events::EventSink& events, platform::HotKeyState state) {
    if (state == platform::HotKeyState::released) return;
    const auto log = logging::logger(kTarget);
    log->info("[ESC] ESC key pressed, emitting esc-cancel-triggered event");
    if (auto sent = events.emit("esc-cancel-triggered", json::Value(nullptr)); !sent) {
        log->error("[ESC] Failed to emit esc-cancel-triggered event: {}", sent.error());
    }
}

}  // namespace shortcuts
