#pragma once
// The shortcut commands: a scene's shortcut bound as a global hot key, and
// Escape bound as the cancel key while a dictation records.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "shortcuts/hotkey_handlers.h"
#include "utils/result.h"

namespace commands::shortcuts {

// The facility's text when this system has no global hot keys.
inline constexpr std::string_view kNoHotKeys = "global shortcuts are not available: this run has no X display";

struct ShortcutDeps {
    ::shortcuts::HotKeys* hotkeys;  // null: no hot keys on this system
    std::shared_ptr<app::AppState> state;
    events::EventSink& events;
    ::shortcuts::MonotonicClock now = std::chrono::steady_clock::now;
};

// "Invalid shortcut format: {}" or "Failed to register shortcut: {}"; the
// normalised text joins the registered list. Answers null, or the
// facility's note where the desktop binds the key in its own settings.
utils::Result<json::Value> register_shortcut(const ShortcutDeps& deps, std::string_view shortcut,
                                             const std::string& scene_id);

// "Invalid shortcut format: {}" or "Failed to unregister shortcut: {}";
// every entry of its normalised text leaves the list.
utils::Result<void> unregister_shortcut(const ShortcutDeps& deps, std::string_view shortcut);

// "Failed to unregister all shortcuts: {}" (the list kept); otherwise the
// list is emptied and the Escape cancel key counts as released.
utils::Result<void> unregister_all_shortcuts(const ShortcutDeps& deps);

// The registered list; empty without a usable state.
std::vector<std::string> get_registered_shortcuts(const std::shared_ptr<app::AppState>& state);

// Binds Escape unless already bound: "Failed to register ESC shortcut: {}".
utils::Result<void> register_esc_cancel(const ShortcutDeps& deps);

// Releases Escape when bound: "Failed to unregister ESC shortcut: {}".
utils::Result<void> unregister_esc_cancel(const ShortcutDeps& deps);

}  // namespace commands::shortcuts
