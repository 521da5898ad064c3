#pragma once
// The program with its desktop shell: the windows, the tray, one instance
// per user and the tiloma:// links, on the GLib main loop until the tray's
// quit, SIGINT or SIGTERM. With --bridge-port the loopback bridge serves
// too.

#include "headless.h"

namespace program {

// The process's exit status. A second start hands its links to the running
// instance and gives 0 at once.
int run_desktop(const Options& options);

}  // namespace program
