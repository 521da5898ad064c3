#pragma once
// The clipboard and synthesised keys on X11: a thread of its own with its
// own connection owns CLIPBOARD while our content is on it (the main thread
// is busy in the paste step and cannot serve), the previous owner's
// content is read with time-outs, and Ctrl+V goes out through XTEST. The
// focused window's process comes from _NET_ACTIVE_WINDOW and _NET_WM_PID.
// The mouse listener hears XInput 2's raw button events and counts clicks
// itself with the desktop's double-click rules; the selected text is
// PRIMARY, taken only once its owner changed (XFixes).
// Kept apart from Xlib's headers, whose macros clash with the back end's.

#include <memory>
#include <string>

#include "platform/click_count.h"
#include "platform/desktop_input.h"

namespace shell {

// display_name empty: $DISPLAY. Nothing connects before it is needed.
std::unique_ptr<platform::DesktopInput> make_x_desktop_input(std::string display_name = {},
                                                             platform::ClickRules rules = {});

// The desktop's double-click time and distance from GTK's settings (main
// thread, after GTK is up); GTK's defaults when it has none.
platform::ClickRules desktop_click_rules();

}  // namespace shell
