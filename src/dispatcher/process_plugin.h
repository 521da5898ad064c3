#pragma once
// The shell's process module: "plugin:process|restart" ends the application
// the orderly way and starts the program again. The grants are checked
// before it runs.

#include "dispatcher/context.h"

namespace dispatcher {

inline constexpr std::string_view kProcessPlugin = "process";

// Handles restart: answers null, then on the main thread releases the loaded
// models as the tray's quit does and calls context.restart_application.
// While the context has no restart it fails and releases nothing. Any other
// operation is left unhandled.
PluginTable::Handler process_plugin(Context& context);

}  // namespace dispatcher
