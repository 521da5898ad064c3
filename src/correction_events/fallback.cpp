#include "correction_events/fallback.h"

#include <algorithm>

#include "correction_events/events.h"
#include "correction_events/frontmost.h"
#include "logging/logging.h"

namespace commands::tiloma_events {

namespace {

const json::Value* member(const json::Value& object, std::string_view key) {
    const auto& members = object.as_object();
    const auto found = std::find_if(members.rbegin(), members.rend(), [&](const json::Member& m) { return m.key == key; });
    return found == members.rend() ? nullptr : &found->value;
}

bool is_delete_down(const json::Value& payload) {
    if (!payload.is_object()) return false;
    const json::Value* type = member(payload, "eventType");
    const json::Value* code = member(payload, "rawCode");
    if (type == nullptr || !type->is_string() || type->as_string() != "down") return false;
    if (code == nullptr || !code->is_unsigned()) return false;
    return code->as_unsigned() == kBackspaceCode || code->as_unsigned() == kForwardDeleteCode;
}

}  // namespace

void on_key_event(const json::Value& payload) {
    if (!is_delete_down(payload)) return;
    if (is_synthetic_now() || has_open_select()) return;
    if (!claim_keyboard_fallback([] { return commands::tiloma::frontmost_pid(); })) return;
    logging::logger("commands::tiloma_events")->info("[tiloma] keyboard fallback detected");
    emit("keyboard_fallback", json::Value(json::Object{}));
}

void start_keyboard_fallback_listener(events::EventListeners& listeners) {
    listeners.listen("keyhook:key-event", [](const json::Value& payload) { on_key_event(payload); });
}

}  // namespace commands::tiloma_events
