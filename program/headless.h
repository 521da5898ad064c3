#pragma once
// The program without a desktop shell: the back end, the command
// dispatcher and the loopback bridge on a plain main loop, until SIGINT or
// SIGTERM.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace program {

struct Options {
    std::uint16_t bridge_port = 0;  // 0: a free port
    bool bridge = false;            // --bridge-port given
    bool headless = false;
    bool help = false;
    std::vector<std::string> urls;  // the other arguments: links the program was opened with
    // --trigger SCENE_ID / --cancel: a press for the running instance, and nothing else.
    std::optional<std::string> trigger;
    bool cancel = false;
};

inline constexpr std::string_view kUsage =
    "usage: tiloma [--headless] [--bridge-port N] [tiloma://…]\n"
    "       tiloma --trigger SCENE_ID | --cancel\n"
    "  --headless       no windows: only the loopback bridge (also when there is no display)\n"
    "  --bridge-port N  serve the loopback bridge on 127.0.0.1:N (0 picks a free port); without a\n"
    "                   display or with --headless it is always served (on a free port by default)\n"
    "  --trigger ID     press the shortcut of scene ID in the running instance (for a desktop key\n"
    "                   binding); exits non-zero when none runs\n"
    "  --cancel         press Escape (cancel the dictation) in the running instance\n";

// The arguments after the program name. Errors name the bad argument.
utils::Result<Options> parse_options(std::span<const char* const> arguments);

class Restart;

// Runs until a stop signal or a restart the main page asks for (restart
// then requested); the process's exit status.
int run_headless(const Options& options, Restart& restart);

// Whether the desktop shell can run: a display is named.
bool display_present();

}  // namespace program
