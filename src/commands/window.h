#pragma once
// The window commands: a page shows, hides or sets the visibility of its
// own window. The requests go to the shell, which carries them out on the
// main thread in order; success means they were accepted.

#include <string_view>

#include "platform/window.h"
#include "utils/result.h"

namespace commands::window {

// The answer when the caller is not a window's page (window is null).
inline constexpr std::string_view kNotAWindow = "current webview is not a WebviewWindow";

// Shows the window, then focuses it: "Failed to show window: {}" (no focus
// asked then) or "Failed to focus window: {}", each also logged.
utils::Result<void> show_window(platform::Window* window);

// "Failed to hide window: {}", also logged.
utils::Result<void> hide_window(platform::Window* window);

// As show_window or hide_window, with the failures answered but not logged.
utils::Result<void> set_window_visible(platform::Window* window, bool visible);

}  // namespace commands::window
