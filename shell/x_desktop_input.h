#pragma once
// The clipboard and synthesised keys on X11: a thread of its own with its
// own connection owns CLIPBOARD while our content is on it (the main thread
// is busy in the paste step and cannot serve), the previous owner's
// content is read with time-outs, and Ctrl+V goes out through XTEST. The
// focused window's process comes from _NET_ACTIVE_WINDOW and _NET_WM_PID.
// Kept apart from Xlib's headers, whose macros clash with the back end's.

#include <memory>
#include <string>

#include "platform/desktop_input.h"

namespace shell {

// display_name empty: $DISPLAY. Nothing connects before it is needed.
std::unique_ptr<platform::DesktopInput> make_x_desktop_input(std::string display_name = {});

}  // namespace shell
