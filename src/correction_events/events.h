#pragma once
// The correction-event log tiloma-events.jsonl in the cloud data folder:
// one compact JSON line per delivered dictation or correction step, its
// members in byte order of their names; the current correction session,
// the open selection and the window of the program's own keystrokes.
//
// Process-wide state, each part behind its own lock and never two held at
// once: SESSION, SELECT_AT and SYNTH_UNTIL. Every function may be called
// from any thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace commands::tiloma_events {

inline constexpr std::string_view kEventsFile = "tiloma-events.jsonl";
inline constexpr std::string_view kOs = "linux";

// The eight kinds emit writes.
inline constexpr std::array<std::string_view, 8> kKinds = {
    "dictation", "respeak", "candidate_pick", "delete", "select", "dismiss", "describe", "keyboard_fallback",
};
bool is_kind(std::string_view kind);

using Clock = std::chrono::steady_clock;

// The dictation the following corrections belong to.
struct Session {
    std::string id;
    std::string scene_id;
    std::optional<std::string> app_bundle;  // of the target application
    std::optional<std::int32_t> pid;        // the target application
    Clock::time_point last_activity;
    bool fallback_logged = false;  // a "keyboard_fallback" was written for it
};

// Appends one line: id, ts, kind, the session's sessionId, sceneId and
// appBundle (empty texts and no appBundle without a session), appVersion,
// os, noUpload when telemetry is off, then each non-null member of an
// object fields over them. An unknown kind writes nothing; a failure is
// logged and the event is lost.
void emit(std::string_view kind, const json::Value& fields);

// Replaces the session with a new one for the application of pid (its
// bundle looked up) and gives its id.
std::string begin_session(std::string scene_id, std::optional<std::int32_t> pid);
// Marks the session active now; nothing without one.
void touch_session();
// A copy of the current session.
std::optional<Session> current_session();

// The program's own keystrokes are expected for the next ms milliseconds.
void mark_synthetic(std::uint64_t ms);
bool is_synthetic_now();

// How long after its last activity a session still takes a keyboard
// fallback (the bound included).
inline constexpr std::chrono::seconds kFallbackWindow{30};

// Under the session's lock: when a session exists, has no fallback logged,
// was active within kFallbackWindow, and (when it has a pid) frontmost()
// gives that pid, marks its fallback logged and gives true.
bool claim_keyboard_fallback(const std::function<std::optional<std::int32_t>()>& frontmost);

// Opens (or restarts) a selection now and touches the session.
void mark_select();
// Closes the open selection and gives its age in whole milliseconds; none
// when no selection is open.
std::optional<std::uint64_t> take_fix_ms();
bool has_open_select();

// Every line of the log that reads as an object with a "kind" member, in
// file order; empty when the file is missing, unreadable or not UTF-8.
std::vector<json::Value> read_event_lines();
// The same over a log's text.
std::vector<json::Value> event_lines(std::string_view text);

// The log's clocks: milliseconds since the epoch (0 before it) and the
// monotonic clock, or the seams' when set.
std::uint64_t wall_ms();
Clock::time_point monotonic_now();

namespace detail {

// What the log takes from the system; an empty member keeps the real one.
struct Seams {
    std::function<Clock::time_point()> now;
    std::function<std::uint64_t()> wall_ms;
    std::function<std::string()> new_id;
};
void set_seams(Seams seams);

// No session, selection, synthetic window or seams, as at process start.
void reset();

}  // namespace detail

}  // namespace commands::tiloma_events
