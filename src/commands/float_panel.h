#pragma once
// The float panel commands: show it with a display record, hide it, change
// its height keeping the bottom edge, and store, reset or report its place.
// Every request to the window goes through the shell (platform::Window).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "events/event_sink.h"
#include "float_panel/show_order.h"
#include "float_panel/state.h"
#include "platform/window.h"
#include "utils/result.h"

namespace commands::float_panel {

inline constexpr std::string_view kWindowNotFound = "Float panel window not found";
inline constexpr std::chrono::milliseconds kHidePause{150};

struct PanelContext {
    app::AppState& state;
    events::EventSink& events;
    platform::Windows& windows;
    ::float_panel::ShowOrder& order;
    // Creates the audio capture when there is none; empty: nothing to start.
    std::function<utils::Result<void>()> preinit_audio_capture = {};
    // Runs a task without waiting for it (the asynchronous runtime).
    std::function<void(std::function<void()>)> spawn = {};
    // The hide's wait between its events and hiding the window.
    std::function<void(std::chrono::milliseconds)> pause = [](std::chrono::milliseconds wait) {
        std::this_thread::sleep_for(wait);
    };
};

// Sends "float-panel-update"; a panel not marked visible is also placed at
// its stored or default place, collapsed, shown and marked visible.
// Starts the capture's pre-initialisation when AppState has no capture.
utils::Result<void> show_float_panel(const PanelContext& context, const ::float_panel::FloatPanelState& state);

// Sends "float-panel-hide" and "preview-window-hide", pauses, then shrinks
// and hides the window and clears both visible marks, unless a show came
// during the pause. The reason ("unknown" when absent) is only logged.
utils::Result<void> hide_float_panel(const PanelContext& context, const std::optional<std::string>& reason);

// Collapsed, or expanded to the preview height's size; the bottom edge stays.
utils::Result<void> set_float_panel_height(platform::Windows& windows, bool expanded,
                                           const std::optional<std::string>& preview_height);

// Stores the window's x and bottom edge (main thread).
utils::Result<void> save_float_panel_position(platform::Windows& windows);

// Moves the window to its default place on the primary monitor for its
// current size, then stores that place (main thread).
utils::Result<void> reset_float_panel_position(platform::Windows& windows);

// The window's outer top-left corner [x, y]; the file is not read.
utils::Result<std::vector<std::int32_t>> get_float_panel_position(platform::Windows& windows);

}  // namespace commands::float_panel
