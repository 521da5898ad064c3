#pragma once
// The key events a scene's shortcut makes when its keys are pressed and
// released, as the tap would report them, for presses that come from
// outside the keyboard tap (the desktop's shortcuts portal, the trigger
// command): the pages' matcher then sees the scene's keys.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "plugins/keyhook/key_event.h"
#include "utils/result.h"

namespace keyhook {

// The macOS code of a key name of the scene vocabulary (KeyA, Digit1,
// Space, LeftCmd, F5, …) that the pages name from the tap's events; none
// for a name they never hear (generic modifiers such as Cmd, Delete, F13…).
std::optional<std::uint32_t> mac_code_for_page_key(std::string_view name);

// Every key of the shortcut going down in the text's order (press) or up
// in the reverse order (release); a key named twice counts once. Fails
// naming the first key the pages cannot hear, or when the text names none.
utils::Result<std::vector<KeyEventPayload>> shortcut_key_events(std::string_view shortcut, KeyAction action);

}  // namespace keyhook
