#pragma once
// The program with its desktop shell: the windows, the tray, one instance
// per user and the tiloma:// links, on the GLib main loop until the tray's
// quit, SIGINT or SIGTERM. With --bridge-port the loopback bridge serves
// too.

#include "headless.h"

namespace program {

class Restart;

// The process's exit status. A second start hands its links to the running
// instance and gives 0 at once. A restart the main window asks for ends
// the run like the tray's quit, with restart requested.
int run_desktop(const Options& options, Restart& restart);

}  // namespace program
