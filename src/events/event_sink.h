#pragma once
// Where the back end sends its named events for the pages: to every window
// or to one window label.

#include <array>
#include <string_view>

#include "json/value.h"
#include "utils/result.h"

namespace events {

class EventSink {
public:
    virtual ~EventSink() = default;

    // Sends one event with its JSON payload to every window. May be called
    // from any thread; fails with a text when the event cannot be delivered.
    virtual utils::Result<void> emit(std::string_view name, const json::Value& payload) = 0;

    // The same, to the window with that label only.
    virtual utils::Result<void> emit_to(std::string_view window, std::string_view name, const json::Value& payload) = 0;
};

inline constexpr std::string_view kFloatPanelWindow = "float-panel";

// The events that go to the float panel only; every other event goes to
// every window.
inline constexpr std::array<std::string_view, 8> kFloatPanelEvents = {
    "vad-status",         "streaming-partial-update", "streaming-final-update", "streaming-text-update",
    "float-panel-update", "float-panel-hide",         "preview-window-hide",    "preview-text-update",
};

bool is_float_panel_event(std::string_view name);

// Sends an event to its target: the float panel for kFloatPanelEvents,
// every window otherwise.
utils::Result<void> send(EventSink& sink, std::string_view name, const json::Value& payload);

}  // namespace events
