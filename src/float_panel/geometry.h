#pragma once
// The float panel's geometry. Positions are physical pixels of the desktop,
// sizes logical pixels; a logical length becomes physical through the
// primary monitor's scale, truncated toward zero.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/window.h"

namespace float_panel {

inline constexpr double kPanelWidth = 480;     // logical, always
inline constexpr double kCollapsedHeight = 40;  // logical
inline constexpr std::int32_t kBottomMargin = 80;  // physical, above the monitor's bottom edge

// A panel's place: its left outer edge and bottom outer edge (physical).
struct Place {
    std::int32_t x = 0;
    std::int32_t bottom = 0;
    bool operator==(const Place&) const = default;
};

// trunc(scale × logical) as a signed 32-bit length.
std::int32_t physical_of(double scale, double logical);

// Centred for a panel of the given physical width, its bottom edge
// kBottomMargin above the monitor's; the halving rounds toward zero.
Place default_place(const platform::Monitor& monitor, std::int32_t panel_width);

// The collapsed panel's default place: centred for trunc(scale × 480).
Place default_place(const platform::Monitor& monitor);

// The logical height: collapsed unless expanded; expanded "low" 100,
// "medium" 160, anything else (absent included) 280. Names match exactly.
double panel_height(bool expanded, std::optional<std::string_view> preview_height);

}  // namespace float_panel
