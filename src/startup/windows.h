#pragma once
// The three windows the setup step makes, all hidden, transparent and
// without decorations or shadow: "main", "float-panel" and "preview".

#include <vector>

#include "platform/window.h"

namespace startup {

using WindowSpec = platform::WindowSpec;

// In creation order.
std::vector<WindowSpec> window_table();

}  // namespace startup
