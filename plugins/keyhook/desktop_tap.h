#pragma once
// The tap on a desktop that binds the shortcuts itself (the GlobalShortcuts
// portal on Wayland): the scene shortcuts the pages registered (the texts
// of set_shortcut_block) are bound with the desktop, and each press and
// release of one is reported as the key events of its keys. Keys outside
// those shortcuts are not seen.

#include <string>
#include <vector>

#include "app/app_handle.h"
#include "platform/desktop_shortcuts.h"

namespace keyhook::desktop_tap {

inline constexpr std::string_view kOwner = "keyhook";

// Binds the current shortcuts; "keyhook:listen-started" once the desktop
// bound them, "keyhook:listen-failed" {reason} with its answer otherwise
// (the listening flag is then cleared). The handle names scenes for the
// desktop's list.
void start(platform::DesktopShortcuts& desktop, const app::AppHandle& handle);

// Unbinds; held keys are reported released.
void stop();

// The pages' registered shortcut texts; bound anew while listening.
void set_shortcuts(const std::vector<std::string>& shortcuts);

// The desktop goes away: nothing is bound or reported any more, and the
// listening flag is cleared.
void detach();

}  // namespace keyhook::desktop_tap
