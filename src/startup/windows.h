#pragma once
// The three windows the setup step makes, all hidden, transparent and
// without decorations or shadow: "main", "float-panel" and "preview".

#include <optional>
#include <string>
#include <vector>

#include "platform/window.h"

namespace startup {

struct WindowSpec {
    std::string label;
    std::string page;   // below the page scheme's root: "index.html"
    std::string title;
    platform::LogicalSize size = {};                          // inner size
    std::optional<platform::LogicalSize> min_size = {};
    std::optional<platform::PhysicalPosition> position = {};  // none: centred
    bool resizable = true;
    bool always_on_top = false;
    bool focusable = true;

    bool operator==(const WindowSpec&) const = default;
};

// In creation order.
std::vector<WindowSpec> window_table();

}  // namespace startup
