#pragma once
// Putting a finished text into the window that has the keyboard focus: the
// text goes on the clipboard, Ctrl+V (Ctrl+Shift+V in a terminal) is
// synthesised on the main thread, and 300 ms later the user's previous
// clipboard content comes back if the clipboard still holds the text.

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include "locks/mutex.h"
#include "platform/desktop_input.h"
#include "platform/main_thread.h"
#include "utils/result.h"

namespace text_insertion {

// The answer the main page recognises when keys cannot be synthesised.
inline constexpr std::string_view kAccessibilityDenied = "ACCESSIBILITY_DENIED";

// The fixed pauses of a run.
inline constexpr std::chrono::milliseconds kKeyPause{30};
inline constexpr std::chrono::milliseconds kRestoreDelay{300};

// Blocks the calling thread (never the main thread, which it waits for)
// for the whole run, holding clipboard_lock throughout; the lock is free
// again when it returns, whatever the outcome.
utils::Result<void> simulate_input(platform::DesktopInput& desktop, platform::MainThread& main_thread,
                                   locks::Mutex<std::monostate>& clipboard_lock, const std::string& text);

// Whether the focused window's class is a terminal's.
bool is_terminal_window(platform::DesktopInput& desktop);

// Whether a window class (instance or class name, any case) is one of the
// common terminal emulators.
bool is_terminal_class(const platform::WindowClass& window_class);

}  // namespace text_insertion
