#include "events/event_sink.h"

#include <algorithm>

namespace events {

bool is_float_panel_event(std::string_view name) {
    return std::find(kFloatPanelEvents.begin(), kFloatPanelEvents.end(), name) != kFloatPanelEvents.end();
}

utils::Result<void> send(EventSink& sink, std::string_view name, const json::Value& payload) {
    if (is_float_panel_event(name)) return sink.emit_to(kFloatPanelWindow, name, payload);
    return sink.emit(name, payload);
}

}  // namespace events
