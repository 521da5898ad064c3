#include "text_insertion/text_insertion.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "logging/logging.h"
#include "utils/text.h"

namespace text_insertion {

namespace {

constexpr std::string_view kTarget = "text_insertion";

// Instance or class names of common terminal emulators, lower case. They
// paste with Ctrl+Shift+V; Ctrl+V reaches the program in the terminal.
constexpr std::array<std::string_view, 34> kTerminalClasses = {
    "xterm", "uxterm", "gnome-terminal", "gnome-terminal-server", "org.gnome.console", "kgx", "org.gnome.ptyxis",
    "ptyxis", "konsole", "org.kde.konsole", "xfce4-terminal", "terminator", "tilix", "com.gexperts.tilix",
    "alacritty", "kitty", "org.wezfurlong.wezterm", "wezterm", "urxvt", "rxvt", "st-256color", "terminology",
    "lxterminal", "mate-terminal", "qterminal", "sakura", "guake", "tilda", "yakuake", "foot", "com.mitchellh.ghostty",
    "ghostty", "cool-retro-term", "deepin-terminal",
};

std::string thread_id() {
    std::ostringstream out;
    out << std::this_thread::get_id();
    return out.str();
}

// The refusal the page recognises, with the route's reason when it has one.
std::string denial(platform::DesktopInput& desktop) {
    const std::string reason = desktop.keys_denial();
    return reason.empty() ? std::string(kAccessibilityDenied) : fmt::format("{}: {}", kAccessibilityDenied, reason);
}

// The key steps on the main thread; none when the paste ran.
std::optional<std::string> paste(platform::DesktopInput& desktop, bool terminal) {
    const auto log = logging::logger(kTarget);
    if (!desktop.can_synthesize_keys()) {
        const std::string reason = desktop.keys_denial();
        log->error("[simulate_input] No route for synthesised keys ({}); text kept in clipboard",
                   reason.empty() ? "no X display with the XTEST extension" : reason);
        return denial(desktop);
    }
    auto keyboard = desktop.create_keyboard();
    if (!keyboard) {
        log->error("[simulate_input] FAILED to create the key-event synthesiser: {}", keyboard.error());
        return fmt::format("Failed to create the key-event synthesiser: {}", keyboard.error());
    }
    auto& keys = **keyboard;
    if (auto pressed = keys.press(platform::Key::control); !pressed) {
        log->error("[simulate_input] FAILED to press Meta: {}", pressed.error());
        return fmt::format("Failed to press Meta: {}", pressed.error());
    }
    if (terminal) {
        if (auto pressed = keys.press(platform::Key::shift); !pressed) {
            log->error("[simulate_input] FAILED to press Shift: {}", pressed.error());
            return fmt::format("Failed to press Shift: {}", pressed.error());
        }
    }
    std::this_thread::sleep_for(kKeyPause);
    if (auto clicked = keys.click(platform::Key::v); !clicked) {
        log->error("[simulate_input] FAILED to click V: {}", clicked.error());
        return fmt::format("Failed to click V: {}", clicked.error());
    }
    std::this_thread::sleep_for(kKeyPause);
    if (terminal) {
        if (auto released = keys.release(platform::Key::shift); !released) {
            log->error("[simulate_input] FAILED to release Shift: {}", released.error());
            return fmt::format("Failed to release Shift: {}", released.error());
        }
    }
    if (auto released = keys.release(platform::Key::control); !released) {
        log->error("[simulate_input] FAILED to release Meta: {}", released.error());
        return fmt::format("Failed to release Meta: {}", released.error());
    }
    if (auto sent = keys.flush(); !sent) {
        log->error("[simulate_input] FAILED to send the paste keys: {}", sent.error());
        return fmt::format("Failed to send the paste keys: {}", sent.error());
    }
    return std::nullopt;
}

// After the wait: the saved content goes back only while the clipboard
// still holds exactly the inserted text.
void restore(platform::Clipboard& clipboard, const platform::ClipboardContent& saved, const std::string& text) {
    const auto log = logging::logger(kTarget);
    std::this_thread::sleep_for(kRestoreDelay);
    auto current = clipboard.text();
    if (!current) {
        log->warn("[simulate_input] WARNING: Could not read clipboard for restore check: {}", current.error());
        return;
    }
    if (*current != text) return;
    if (auto restored = clipboard.restore(saved); !restored) {
        log->warn("[simulate_input] WARNING: Failed to restore clipboard: {}", restored.error());
        return;
    }
    log->info("[simulate_input] Clipboard restored to previous content");
}

}  // namespace

utils::Result<void> simulate_input(platform::DesktopInput& desktop, platform::MainThread& main_thread,
                                   locks::Mutex<std::monostate>& clipboard_lock, const std::string& text) {
    const auto log = logging::logger(kTarget);
    const auto started = std::chrono::steady_clock::now();
    log->info("[simulate_input] START - {} characters, thread_id: {}", utils::char_count(text), thread_id());

    auto lock = clipboard_lock.lock();
    if (!lock) {
        log->error("[simulate_input] FAILED to acquire clipboard lock: {}", lock.error());
        return utils::fail(fmt::format("Failed to acquire clipboard lock: {}", lock.error()));
    }
    log->info("[simulate_input] Clipboard lock acquired, thread_id: {}", thread_id());

    auto clipboard = desktop.open_clipboard();
    if (!clipboard) {
        // Without a display there is nothing to paste into either.
        if (!desktop.can_synthesize_keys()) {
            log->error("[simulate_input] No clipboard and no route for synthesised keys: {}", clipboard.error());
            return utils::fail(denial(desktop));
        }
        log->error("[simulate_input] FAILED to create clipboard: {}", clipboard.error());
        return utils::fail(fmt::format("Failed to access clipboard: {}", clipboard.error()));
    }

    auto saved = (*clipboard)->save();
    platform::ClipboardContent old = saved ? std::move(*saved) : platform::ClipboardContent{};
    if (!saved) log->info("[simulate_input] Clipboard content not saved: {}", saved.error());
    log->info("[simulate_input] Old clipboard content: {} chars", old.text ? old.text->size() : 0);
    if (!old.formats.empty()) log->info("[simulate_input] Old clipboard forms saved: {}", old.formats.size());

    if (auto set = (*clipboard)->set_text(text); !set) {
        log->error("[simulate_input] FAILED to set clipboard text: {}", set.error());
        return utils::fail(fmt::format("Failed to set clipboard text: {}", set.error()));
    }
    log->info("[simulate_input] Clipboard text set successfully");

    const bool terminal = is_terminal_window(desktop);
    log->info("[simulate_input] Is terminal window: {}", terminal);
    log->info("[simulate_input] Using {}", terminal ? "Ctrl+Shift+V" : "Ctrl+V");

    std::optional<std::string> outcome;
    platform::run_and_wait(main_thread, [&] { outcome = paste(desktop, terminal); });
    if (outcome) return utils::fail(std::move(*outcome));
    log->info("[simulate_input] Paste operation completed");

    if (!old.empty()) restore(**clipboard, old, text);

    clipboard->reset();
    { const auto release = std::move(*lock); }
    log->info("[simulate_input] Clipboard lock released, thread_id: {}", thread_id());
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log->info("[simulate_input] END - SUCCESS, total time: {}ms", elapsed.count());
    return {};
}

bool is_terminal_class(const platform::WindowClass& window_class) {
    const auto listed = [](const std::string& name) {
        const std::string lower = utils::to_lower(name);
        return std::ranges::find(kTerminalClasses, std::string_view(lower)) != kTerminalClasses.end();
    };
    return listed(window_class.instance) || listed(window_class.name);
}

bool is_terminal_window(platform::DesktopInput& desktop) {
    const auto log = logging::logger(kTarget);
    auto active = desktop.active_window_class();
    if (!active) {
        log->info("[is_terminal_window] Failed to read the active window: {}", active.error());
        return false;
    }
    if (!*active) {
        log->info("[is_terminal_window] No active window");
        return false;
    }
    const auto& window_class = **active;
    const std::string shown = fmt::format("{}.{}", utils::to_lower(window_class.instance), utils::to_lower(window_class.name));
    if (is_terminal_class(window_class)) {
        log->info("[is_terminal_window] Detected terminal by window class: {}", shown);
        return true;
    }
    log->info("[is_terminal_window] Not a terminal. Window class: {}", shown);
    return false;
}

}  // namespace text_insertion
