#pragma once
// The keyboard-fallback listener: a Delete key pressed by the user in the
// target application soon after a dictation, with no correction tool in
// use, is logged once per correction session as "keyboard_fallback".

#include <cstdint>

#include "events/listeners.h"
#include "json/value.h"

namespace commands::tiloma_events {

// The key codes the key hook gives Backspace and Forward Delete.
inline constexpr std::uint32_t kBackspaceCode = 51;
inline constexpr std::uint32_t kForwardDeleteCode = 117;

// One "keyhook:key-event" payload: a "down" of either Delete key, outside
// the synthetic window and with no selection open, claims the session's
// fallback (claim_keyboard_fallback with frontmost_pid) and emits it.
void on_key_event(const json::Value& payload);

// Registers on_key_event for "keyhook:key-event" (setup step, once).
void start_keyboard_fallback_listener(events::EventListeners& listeners);

}  // namespace commands::tiloma_events
