#pragma once
// The desktop's fractional scale from the X resource database: GTK 3 on X11
// gives whole scales only, while "Xft.dpi" carries the user's real choice
// (144 → 1.5).

#include <optional>
#include <string_view>

namespace platform {

// The scale that the "Xft.dpi" entry of an X resource string (the root
// window's RESOURCE_MANAGER text) stands for, dpi / 96; none when the entry
// is missing or not a positive number.
std::optional<double> xft_scale(std::string_view resources);

}  // namespace platform
