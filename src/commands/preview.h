#pragma once
// The preview text commands: the text recognised so far in the current
// dictation, kept in AppState. Their events go to the float panel, whose
// page has the preview area; the window "preview" is only looked at.

#include <string>

#include "app/app_state.h"
#include "events/event_sink.h"
#include "platform/window.h"
#include "utils/result.h"

namespace commands::preview {

struct PreviewContext {
    app::AppState& state;
    events::EventSink& events;
    platform::Windows& windows;
};

// A copy of the preview text.
utils::Result<std::string> get_preview_text(const PreviewContext& context);

// Empties the text, clears preview visible, sends "preview-window-hide".
utils::Result<void> clear_preview_text(const PreviewContext& context);

// Replaces the text; no event.
utils::Result<void> update_preview_text(const PreviewContext& context, const std::string& text);

// Appends text as it is (no separator), sets preview visible and sends
// "preview-text-update" {fullText, segmentText}. The dictated text is
// logged at debug level only; info lines carry its length.
utils::Result<void> append_preview_text(const PreviewContext& context, const std::string& text);

}  // namespace commands::preview
