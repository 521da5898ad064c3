/*
 * Carries a dictation to the application it was meant for, either at once or after a stop in the
 * review window. Showing a review stores the payload and the target's process id; commit and
 * cancel both take them out again through hide_and_restore, so one review ends at most once. A
 * commit then waits, pastes and records the delivery, while tiloma_deliver pastes straight away.
 * Both meet in record_delivery, which runs only after a successful paste.
 */
#include "review/review.h"

#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "correction_events/events.h"
#include "correction_events/frontmost.h"
#include "json/value.h"
#include "logging/logging.h"
#include "memory/classify.h"
#include "paths/paths.h"
#include "utils/text.h"

namespace commands::tiloma {

namespace {

constexpr std::string_view kReviewTarget = "commands::tiloma";

std::mutex review_pending_mutex;
std::optional<ReviewPayload> PENDING;

std::mutex review_target_mutex;
std::optional<std::int32_t> TARGET_PID;

std::mutex commit_sleep_mutex;
std::function<void(std::chrono::milliseconds)> commit_sleep;

// Copies the replacement out under its lock and calls it after the lock is released, so
// set_commit_sleep does not block for the length of a wait.
void wait_before_paste() {
    std::function<void(std::chrono::milliseconds)> sleep;
    {
        std::lock_guard lock(commit_sleep_mutex);
        sleep = commit_sleep;
    }
    if (sleep) return sleep(kCommitWait);
    std::this_thread::sleep_for(kCommitWait);
}

// What follows a paste that reached the application: the session's
// activity, the "dictation" event, the armed text and the classification.
void record_delivery(const Handle& app, const std::string& text, json::Object fields,
                     const std::optional<ReviewPayload>& armed_from, std::optional<std::int32_t> target) {
    namespace events = commands::tiloma_events;
    // The session must already have been begun by the caller, before its paste; here it is only
    // marked as active.
    events::touch_session();
    json::Object all;
    all.push_back({"selectionChars", json::Value::unsigned_integer(utils::char_count(text)), {}});
    // The caller's fields follow selectionChars: "via" for a reviewed text, "speechSecs" for a
    // direct delivery.
    for (auto& member : fields) all.push_back(std::move(member));
    events::emit("dictation", json::Value(std::move(all)));
    // The text passed on is the one that was pasted, which the user may have edited in the review;
    // raw and the scene come from the payload as it was first recognised.
    if (armed_from) commands::tiloma_inplace::arm(app, text, armed_from->raw, armed_from->scene_id, target);
    auto bundle = target ? events::bundle_for_pid(*target) : std::nullopt;
    // Classification needs all three services. A handle lacking one still gets the event and the
    // armed text.
    if (app.services != nullptr && app.events != nullptr && app.tasks != nullptr) {
        commands::tiloma_memory::classify_in_background(*app.services, *app.events, *app.tasks, text, std::move(bundle));
    }
}

}  // namespace

platform::WindowSpec review_window_spec() {
    return {.label = std::string(kReviewLabel),
            .page = "review.html",
            .title = "Tiloma",
            .size = {560, 260},
            .min_size = platform::LogicalSize{420, 180},
            .resizable = true,
            .always_on_top = true,
            .focusable = true};
}

utils::Result<std::shared_ptr<platform::Window>> ensure_review_window(const Handle& app) {
    if (app.windows == nullptr) return utils::fail("Failed to create review window: the application has no windows");
    // A window found under the label is reused, so repeated reviews share one window and create
    // runs only when the lookup finds none.
    if (auto found = app.windows->find(kReviewLabel)) return found;
    auto root = app.app_root ? app.app_root() : paths::app_root();
    if (!root) return std::move(root).take_error();
    auto built = app.windows->create(review_window_spec(), *root / "Application" / "WebView");
    if (!built) return utils::fail(fmt::format("Failed to create review window: {}", built.error()));
    return *built;
}

std::pair<std::optional<ReviewPayload>, std::optional<std::int32_t>> hide_and_restore(const Handle& app) {
    if (app.windows != nullptr) {
        if (const auto window = app.windows->find(kReviewLabel)) (void)window->hide();
    }
    std::optional<ReviewPayload> payload;
    {
        std::lock_guard lock(review_pending_mutex);
        // Taking the value and clearing it is one step under the lock: of two calls racing to end
        // the same review, one gets the payload and the other gets nothing. The two locks are
        // taken one after the other, never together.
        payload = std::exchange(PENDING, std::nullopt);
    }
    std::optional<std::int32_t> target;
    {
        std::lock_guard lock(review_target_mutex);
        target = std::exchange(TARGET_PID, std::nullopt);
    }
    // Comes after the window is hidden and with no lock held. A failed activation is ignored, and
    // the target is still returned to the caller.
    if (target && app.desktop != nullptr) (void)app.desktop->activate_application(*target);
    return {std::move(payload), target};
}

utils::Result<void> tiloma_show_review(const Handle& app, const ReviewPayload& payload) {
    std::optional<std::int32_t> target;
    {
        std::lock_guard lock(review_target_mutex);
        // Must be read before the review window is shown and focused below, since from then on the
        // frontmost application could be this one. The session begins under the same lock, so the
        // remembered target and the session's target agree.
        TARGET_PID = commands::tiloma::frontmost_pid();
        target = TARGET_PID;
        (void)commands::tiloma_events::begin_session(payload.scene_id, target);
    }
    logging::logger(kReviewTarget)->info("[tiloma] review opened, {} chars, target pid {}", utils::char_count(payload.text),
                                   target ? std::to_string(*target) : std::string("none"));
    {
        std::lock_guard lock(review_pending_mutex);
        // Stored before the window is touched, so a page that asks through tiloma_get_review while
        // it loads already finds the payload. A newer review replaces one still pending.
        PENDING = payload;
    }
    auto window = ensure_review_window(app);
    if (!window) return std::move(window).take_error();
    if (auto shown = (*window)->show(); !shown) return shown;
    if (auto focused = (*window)->set_focus(); !focused) return focused;
    // Reaches a page that is already loaded, as when the window is reused. The emit's result is
    // ignored because the payload can also be fetched from PENDING.
    if (app.events != nullptr) (void)app.events->emit_to(kReviewLabel, "tiloma-review-load", json::to_value(payload));
    return {};
}

utils::Result<void> tiloma_commit(const Handle& app, const std::string& text) {
    // From here on the review is over, whatever follows: after a failed paste a second commit
    // finds nothing pending and is ignored.
    auto [pending, target] = hide_and_restore(app);
    // Without a review there is no application to send to: the text would
    // land in whatever is in front.
    if (!pending) {
        logging::logger(kReviewTarget)->info("[tiloma] commit without a pending review, ignored");
        return {};
    }
    wait_before_paste();
    // A blank text ends the review like a cancel, with the target re-activated but no event
    // recorded.
    if (utils::trim_whitespace(text).empty()) return {};
    // Set before the paste, so that the window for synthetic keys is already open when the paste's
    // own keystrokes arrive.
    commands::tiloma_events::mark_synthetic(commands::tiloma_inplace::kSyntheticMs);
    if (auto pasted = commands::tiloma_inplace::paste(app, text); !pasted) return pasted;
    json::Object fields;
    fields.push_back({"via", json::Value("review"), {}});
    record_delivery(app, text, std::move(fields), pending, target);
    return {};
}

void tiloma_cancel(const Handle& app) { (void)hide_and_restore(app); }

// Gives a copy and leaves PENDING in place, so reading it does not end the review.
std::optional<ReviewPayload> tiloma_get_review() {
    std::lock_guard lock(review_pending_mutex);
    return PENDING;
}

namespace detail {

void set_commit_sleep(std::function<void(std::chrono::milliseconds)> sleep) {
    std::lock_guard lock(commit_sleep_mutex);
    commit_sleep = std::move(sleep);
}

void reset() {
    {
        std::lock_guard lock(review_pending_mutex);
        PENDING.reset();
    }
    {
        std::lock_guard lock(review_target_mutex);
        TARGET_PID.reset();
    }
    // An empty function brings back the real wait of kCommitWait.
    set_commit_sleep({});
}

}  // namespace detail

}  // namespace commands::tiloma

namespace commands::tiloma_inplace {

utils::Result<void> tiloma_deliver(const Handle& app, const commands::tiloma::ReviewPayload& payload) {
    namespace events = commands::tiloma_events;
    set_app(app);
    // Read once, before the paste, so that the session, the armed text and the bundle lookup all
    // refer to the same process even if the user switches applications meanwhile.
    const auto target = commands::tiloma::frontmost_pid();
    (void)events::begin_session(payload.scene_id, target);
    events::mark_synthetic(kSyntheticMs);
    if (auto pasted = paste(app, payload.text); !pasted) return pasted;
    json::Object fields;
    // Written as a JSON float, and taken from the payload as it is, so an unknown length appears
    // as 0.
    fields.push_back({"speechSecs", json::Value(json::Float{payload.speech_secs, false}), {}});
    commands::tiloma::record_delivery(app, payload.text, std::move(fields), payload, target);
    return {};
}

}  // namespace commands::tiloma_inplace
