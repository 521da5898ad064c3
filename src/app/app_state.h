#pragma once
// The application's small shared state: eleven fields, each behind its own
// lock, taken one at a time except where a caller names an order (the
// audio-capture lock before is recording, preview text and preview visible).

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "locks/mutex.h"

namespace audio::capture {
class AudioCapture;
}
namespace platform {
class Tray;
}

namespace app {

// Handles of types defined elsewhere are shared pointers (they may be
// incomplete here); an empty pointer means none.
struct AppState {
    // Normalised shortcut texts.
    locks::Mutex<std::vector<std::string>> registered_shortcuts;
    // Set once at setup; a menu rebuild keeps the same icon.
    locks::Mutex<std::shared_ptr<platform::Tray>> tray;
    locks::Mutex<bool> float_panel_visible{false};
    // Created by pre-initialisation or a recording start, dropped by cancel
    // and by a failed open.
    locks::Mutex<std::shared_ptr<audio::capture::AudioCapture>> audio_capture;
    // Scene id → when its first press came.
    locks::Mutex<std::map<std::string, std::chrono::steady_clock::time_point>> pending_first_taps;
    // Guards no value: held around a pasteboard exchange.
    locks::Mutex<std::monostate> clipboard_lock;
    locks::Mutex<bool> streaming_mode{true};
    locks::Mutex<bool> esc_registered{false};
    locks::Mutex<std::string> preview_text;
    locks::Mutex<bool> preview_visible{false};
    locks::Mutex<bool> is_recording{false};
};

}  // namespace app
