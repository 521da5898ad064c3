/*
 * Checks that a state and a desktop exist before passing the text on with the state's clipboard
 * lock, and finds the running program's path.
 */
#include "commands/text_insertion.h"

#include <system_error>

#include "app/app_state.h"
#include "text_insertion/text_insertion.h"

namespace commands::text_insertion {

utils::Result<void> simulate_input(const std::shared_ptr<app::AppState>& state, platform::DesktopInput* desktop,
                                   platform::MainThread& main_thread, const std::string& text) {
    if (!state) return utils::fail("Failed to acquire clipboard lock: the application state is not registered");
    if (desktop == nullptr) return utils::fail(std::string(::text_insertion::kAccessibilityDenied));
    return ::text_insertion::simulate_input(*desktop, main_thread, state->clipboard_lock, text);
}

std::filesystem::path own_executable() {
    // With an error_code a failed read of the link does not throw; callers get an empty path and
    // must check for it.
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

}  // namespace commands::text_insertion
