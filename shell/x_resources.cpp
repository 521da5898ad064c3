#include "shell/x_resources.h"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace shell {

std::optional<std::string> x_resources(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
    if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
        const char* resources = XResourceManagerString(gdk_x11_display_get_xdisplay(display));
        if (resources != nullptr) return std::string(resources);
    }
#else
    (void)display;
#endif
    return std::nullopt;
}

}  // namespace shell
