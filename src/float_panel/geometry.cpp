#include "float_panel/geometry.h"

#include <cmath>

namespace float_panel {

std::int32_t physical_of(double scale, double logical) {
    return static_cast<std::int32_t>(std::trunc(scale * logical));
}

Place default_place(const platform::Monitor& monitor, std::int32_t panel_width) {
    const auto width = static_cast<std::int32_t>(monitor.size.width);
    const auto height = static_cast<std::int32_t>(monitor.size.height);
    return {monitor.position.x + (width - panel_width) / 2, monitor.position.y + height - kBottomMargin};
}

Place default_place(const platform::Monitor& monitor) {
    return default_place(monitor, physical_of(monitor.scale_factor, kPanelWidth));
}

double panel_height(bool expanded, std::optional<std::string_view> preview_height) {
    if (!expanded) return kCollapsedHeight;
    if (preview_height == "low") return 100;
    if (preview_height == "medium") return 160;
    return 280;
}

}  // namespace float_panel
