#pragma once
// What the tap thread reaches of the plugin's state (kept light: the X11
// code includes it).

#include <string>

#include "plugins/keyhook/key_event.h"

namespace keyhook::tap {

// Whether stop_listen has been called since the last start.
bool should_stop();

// Emits through the stored handle, if one is stored and the tap is not
// stopping.
void deliver(const KeyEventPayload& payload);

// Emits the listen event through the stored handle, if one is stored.
void report_listen_state(bool started);

// "keyhook:listen-failed" with {reason} naming the missing route.
void report_listen_failed(const std::string& reason);

// Clears the listening flag; the thread's last step.
void ended();

}  // namespace keyhook::tap
