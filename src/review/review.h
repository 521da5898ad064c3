#pragma once
// The end of every dictation: delivering it into the frontmost application
// at once, or holding it in the review window until the user sends it
// (re-activating the application it came from) or drops it.
//
// PENDING and TARGET_PID each have their own lock; the correction session's
// lock may be taken inside TARGET_PID's, never the other way round. The four
// commands run on the task pool, never on the main thread (the paste waits
// for it).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "inplace/inplace.h"
#include "json/codec.h"
#include "platform/window.h"
#include "utils/result.h"

namespace commands::tiloma {

struct ReviewPayload {
    std::string text;  // to insert: polished, else recognised
    std::string raw;   // the recognition before polishing
    std::string scene_id;
    double speech_secs = 0;  // the recording's length; 0 when unknown

    bool operator==(const ReviewPayload&) const = default;
};

using Handle = commands::tiloma_inplace::Handle;

inline constexpr std::string_view kReviewLabel = "review";
inline constexpr std::chrono::milliseconds kCommitWait{250};

platform::WindowSpec review_window_spec();

// The review window, made once (hidden, centred); fails with app_root's
// text or "Failed to create review window: {}".
utils::Result<std::shared_ptr<platform::Window>> ensure_review_window(const Handle& app);

// Hides the window, takes PENDING and TARGET_PID out and re-activates the
// target.
std::pair<std::optional<ReviewPayload>, std::optional<std::int32_t>> hide_and_restore(const Handle& app);

// Remembers the frontmost application, begins its correction session and
// shows the payload in the review window (focused). PENDING stays set when
// the window fails.
utils::Result<void> tiloma_show_review(const Handle& app, const ReviewPayload& payload);

// Pastes the reviewed text into the re-activated target and records it as
// a delivery; null without pasting for a blank text or when no review is
// pending. Fails with the paste's error.
utils::Result<void> tiloma_commit(const Handle& app, const std::string& text);

void tiloma_cancel(const Handle& app);

std::optional<ReviewPayload> tiloma_get_review();

namespace detail {

// The wait between re-activating the target and pasting; empty: the real one.
void set_commit_sleep(std::function<void(std::chrono::milliseconds)> sleep);

// Empty PENDING and TARGET_PID.
void reset();

}  // namespace detail

}  // namespace commands::tiloma

namespace commands::tiloma_inplace {

// Pastes the dictation into the frontmost application, then records it: a
// "dictation" event in a new correction session, the armed text and a
// background memory classification. Fails with the paste's error, after
// which only the session and the synthetic-key window are left.
utils::Result<void> tiloma_deliver(const Handle& app, const commands::tiloma::ReviewPayload& payload);

}  // namespace commands::tiloma_inplace

template <>
struct json::Record<commands::tiloma::ReviewPayload> {
    using T = commands::tiloma::ReviewPayload;
    static constexpr std::string_view expecting = "struct ReviewPayload";
    static constexpr auto fields = std::tuple{
        json::field("text", &T::text),
        json::field("raw", &T::raw),
        json::field("sceneId", &T::scene_id),
        json::field("speechSecs", &T::speech_secs),
    };
};
