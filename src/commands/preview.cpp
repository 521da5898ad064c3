/*
 * Keeps the running preview text and its visible flag in shared state and tells the float panel
 * about changes by event. Text and flag have separate locks, which are taken one after the other
 * and released before an event is sent. Appending and clearing send events, while replacing the
 * text changes the state silently.
 */
#include "commands/preview.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "json/value.h"
#include "utils/log_target.h"
#include "utils/text.h"

namespace commands::preview {

namespace {

// Events go to this window, although append_preview_text looks up a window named "preview" for its
// log lines.
constexpr std::string_view kPanel = events::kFloatPanelWindow;

std::shared_ptr<spdlog::logger> logger() { return utils::log_target("commands::preview"); }

// Carries both the whole text and the new piece: with "ab" stored and "c" appended, fullText is
// "abc" and segmentText is "c".
json::Value preview_payload(const std::string& full_text, const std::string& segment_text) {
    json::Object payload;
    payload.push_back(json::Member{"fullText", json::Value(full_text), {}});
    payload.push_back(json::Member{"segmentText", json::Value(segment_text), {}});
    return json::Value(std::move(payload));
}

}  // namespace

// The text is copied while the lock is held, so the caller gets a snapshot that later appends do
// not touch.
utils::Result<std::string> get_preview_text(const PreviewContext& context) {
    auto text = context.state.preview_text.lock();
    if (!text) return std::move(text).take_error();
    return **text;
}

// Works in the order text, flag, event. A failure stops there and undoes nothing, so an error from
// the event still leaves the text empty and the flag false.
utils::Result<void> clear_preview_text(const PreviewContext& context) {
    const auto log = logger();
    log->info("[Preview] Clearing preview text...");
    {
        auto text = context.state.preview_text.lock();
        if (!text) return std::move(text).take_error();
        (*text)->clear();
    }
    {
        auto visible = context.state.preview_visible.lock();
        if (!visible) return std::move(visible).take_error();
        **visible = false;
    }
    if (auto sent = context.events.emit_to(kPanel, "preview-window-hide", json::Value(nullptr)); !sent) {
        return utils::fail(fmt::format("Failed to emit preview-window-hide: {}", sent.error()));
    }
    log->info("[Preview] Preview text cleared and window hidden");
    return {};
}

// Replaces the whole text. The visible flag stays as it is and the panel is not told.
utils::Result<void> update_preview_text(const PreviewContext& context, const std::string& text) {
    // Counts characters, not bytes, so the logged figure differs from text.size() for non-ASCII
    // text.
    const std::size_t chars = utils::char_count(text);
    {
        auto stored = context.state.preview_text.lock();
        if (!stored) return std::move(stored).take_error();
        **stored = text;
    }
    logger()->info("[Preview] Updated preview text to {} chars", chars);
    return {};
}

utils::Result<void> append_preview_text(const PreviewContext& context, const std::string& text) {
    const auto log = logger();
    log->info("[Preview] ===== append_preview_text called =====");
    log->info("[Preview] Appending preview text: {} chars", utils::char_count(text));
    log->debug("[Preview] Appended content: \"{}\"", text);

    // Needed only for the log; a missing window does not stop the append or the event.
    const auto preview_window = context.windows.find("preview");
    log->info("[Preview] Preview window exists: {}", preview_window != nullptr);

    std::string full_text;
    {
        auto stored = context.state.preview_text.lock();
        if (!stored) return std::move(stored).take_error();
        (*stored)->append(text);
        log->info("[Preview] Full text after append: {} chars", utils::char_count(**stored));
        // Copied under the lock so the event below can be built and sent without holding it.
        full_text = **stored;
    }
    {
        auto visible = context.state.preview_visible.lock();
        if (!visible) return std::move(visible).take_error();
        **visible = true;
    }
    log->info("[Preview] Preview window visible flag set to true");

    log->info("[Preview] Emitting preview-text-update event to 'float-panel' window...");
    // The text and flag are already stored at this point, so a failed send returns an error but
    // the appended piece stays.
    if (auto sent = context.events.emit_to(kPanel, "preview-text-update", preview_payload(full_text, text)); !sent) {
        return utils::fail(fmt::format("Failed to emit preview-text-update: {}", sent.error()));
    }
    log->info("[Preview] preview-text-update event emitted successfully");

    // The visibility query serves the log line alone and is skipped when info logging is off.
    if (preview_window && log->should_log(spdlog::level::info)) {
        auto visible = preview_window->is_visible();
        // A failed query is logged as false and does not fail the command.
        log->info("[Preview] Preview window visibility: {}", visible && *visible);
    }
    return {};
}

}  // namespace commands::preview
