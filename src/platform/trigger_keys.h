#pragma once
// Shortcuts written for the desktops that bind keys themselves: the
// GlobalShortcuts portal's trigger text, a GNOME accelerator and a sway
// key list, from a hot-key combination or from a scene's shortcut text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hotkeys.h"

namespace platform {

// The XKB keysym name of a key code name ("KeyA" → "a", "Enter" →
// "Return", "NumpadAdd" → "KP_Add"); empty for a code it does not know.
std::string_view keysym_of(std::string_view code);

// "CTRL+ALT+SHIFT+LOGO+a": the modifiers present, then the keysym.
std::string portal_trigger(const Shortcut& shortcut);
// "<Control><Alt><Shift><Super>a".
std::string gnome_accelerator(const Shortcut& shortcut);
// "Ctrl+Mod1+Shift+Mod4+a".
std::string sway_keys(const Shortcut& shortcut);

// A scene's shortcut text (key names joined by "+", e.g. LeftCmd+KeyK or
// RightOption) read as the pages read it: split at "+", each part trimmed,
// empty parts dropped, aliases resolved (ctrl → Ctrl, k → KeyK, 5 → Digit5,
// f5 → F5, ";" → Semicolon); other words stay as they are.
std::vector<std::string> parse_page_shortcut(std::string_view text);

// The portal trigger of a scene's shortcut: its modifiers, then its one
// other key; a shortcut of modifiers alone ends on the keysym of its last
// modifier (RightOption → "Alt_R"). None when the keys cannot be written
// so (two ordinary keys, Fn, a word outside the vocabulary).
std::optional<std::string> portal_trigger_for_page(std::string_view text);

}  // namespace platform
