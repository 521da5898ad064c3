#pragma once
// The X resources of a GDK display (the RESOURCE_MANAGER text, as xrdb
// sets it). Kept apart: Xlib's macros clash with the back end's names.

#include <optional>
#include <string>

typedef struct _GdkDisplay GdkDisplay;

namespace shell {

// None when the display is not X11 or has no resources.
std::optional<std::string> x_resources(GdkDisplay* display);

}  // namespace shell
