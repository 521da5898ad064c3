#pragma once
// The text insertion and privacy-permission commands.

#include <filesystem>
#include <memory>
#include <string>

#include "platform/desktop_input.h"
#include "platform/main_thread.h"
#include "utils/result.h"

namespace app {
struct AppState;
}

namespace commands::text_insertion {

// simulate_input under the state's clipboard lock. Without the state the
// lock cannot be had; without a desktop no key can be synthesised.
utils::Result<void> simulate_input(const std::shared_ptr<app::AppState>& state, platform::DesktopInput* desktop,
                                   platform::MainThread& main_thread, const std::string& text);

// The running program's own file (/proc/self/exe).
std::filesystem::path own_executable();

}  // namespace commands::text_insertion
