#pragma once
// Presses handed over by the trigger commands (`tiloma --trigger SCENE_ID`,
// `tiloma --cancel`) through the single-instance socket, for desktops that
// bind the keys themselves. A trigger is a press and release of the scene's
// shortcut: its keys as "keyhook:key-event" records (what the pages' matcher
// hears) and the scene's press through the double-tap rule
// ("shortcut-triggered"); a cancel is a press of Escape
// ("esc-cancel-triggered").

#include "app/app_handle.h"
#include "bridge/single_instance.h"
#include "platform/main_thread.h"
#include "shortcuts/hotkey_handlers.h"
#include "utils/result.h"

namespace keyhook {

struct PressTarget {
    app::AppHandle handle;             // the settings' scenes and the event sink
    platform::MainThread& main_thread;  // where the events are sent, in order
    shortcuts::TapTimer& timer;         // the double-tap timers
};

// Checks the press against the settings and queues its events on the main
// thread. Fails for a scene the settings do not hold, one that is turned
// off or has no shortcut, and a shortcut whose keys the pages cannot hear.
utils::Result<void> take_press(const PressTarget& target, const bridge::Press& press);

}  // namespace keyhook
