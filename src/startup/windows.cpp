#include "startup/windows.h"

namespace startup {

std::vector<WindowSpec> window_table() {
    return {
        {.label = "main",
         .page = "index.html",
         .title = "Tiloma",
         .size = {1200, 820},
         .min_size = platform::LogicalSize{800, 600}},
        {.label = "float-panel",
         .page = "float.html",
         .title = "Tiloma 悬浮窗",
         .size = {480, 40},
         .position = platform::PhysicalPosition{0, 0},
         .resizable = false,
         .always_on_top = true,
         .focusable = false},
        {.label = "preview",
         .page = "preview.html",
         .title = "Tiloma 预览窗",
         .size = {300, 80},
         .position = platform::PhysicalPosition{0, 0},
         .resizable = false,
         .always_on_top = true,
         .focusable = false},
    };
}

}  // namespace startup
