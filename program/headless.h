#pragma once
// The program without a desktop shell: the back end, the command
// dispatcher and the loopback bridge on a plain main loop, until SIGINT or
// SIGTERM.

#include <cstdint>
#include <span>
#include <string_view>

#include "utils/result.h"

namespace program {

struct Options {
    std::uint16_t bridge_port = 0;  // 0: a free port
    bool help = false;
};

inline constexpr std::string_view kUsage =
    "usage: tiloma [--bridge-port N]\n"
    "  --bridge-port N  serve the loopback bridge on 127.0.0.1:N (0, the default, picks a free port)\n";

// The arguments after the program name. Errors name the bad argument.
utils::Result<Options> parse_options(std::span<const char* const> arguments);

// Runs until a stop signal; the process's exit status.
int run_headless(const Options& options);

}  // namespace program
