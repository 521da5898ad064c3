#pragma once
// The shell's opener module: "plugin:opener|open_url" {url, with} hands a
// mailto:, tel:, http:// or https:// address to the desktop's default
// handler (xdg-open through the process runner, no shell). The grants are
// checked before it runs; the plugin checks the address again itself.

#include "dispatcher/context.h"

namespace dispatcher {

inline constexpr std::string_view kOpenerPlugin = "opener";
inline constexpr std::string_view kUrlOpener = "xdg-open";

// Handles open_url on the task pool: null once the opener has taken the
// address (it ended well, or still runs after a short wait), else the
// error. Any other operation is left unhandled.
PluginTable::Handler opener_plugin(Context& context);

}  // namespace dispatcher
