// The keycodes of the test display's keys, by XKB key name.
#pragma once

#include <string>
#include <string_view>

namespace test_support {

// The keycode (as text, for xdotool) of the key with that XKB name on
// $DISPLAY; empty when there is none.
std::string keycode_named(std::string_view xkb_name);

}  // namespace test_support
