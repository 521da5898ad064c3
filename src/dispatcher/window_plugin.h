#pragma once
// The shell's window module for the pages' title bars: "plugin:window|<op>"
// acts on the window whose page made the call. The grants are checked
// before it runs.

#include "dispatcher/context.h"

namespace dispatcher {

inline constexpr std::string_view kWindowPlugin = "window";

// Handles minimize, maximize, unmaximize, is_maximized, close and
// start_dragging; any other
// operation is left unhandled.
PluginTable::Handler window_plugin();

}  // namespace dispatcher
