#include <cstdio>
#include <span>

#include "desktop.h"
#include "headless.h"
#include "logging/logging.h"
#include "restart.h"
#include "routes.h"
#include "stop_signals.h"

namespace {

// The stop signals are blocked before any library's initialisers run: some
// start threads before main (the JavaScript engine's memory scavenger), and
// every thread must inherit the mask.
void block_before_libraries(int, char**, char**) { program::block_stop_signals(); }
[[gnu::section(".preinit_array"), gnu::used]] void (*const block_first)(int, char**, char**) = block_before_libraries;

}  // namespace

int main(int argc, char** argv) {
    const std::span<const char* const> arguments(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0));
    auto options = program::parse_options(arguments);
    if (!options) {
        std::fprintf(stderr, "tiloma: %s\n%.*s", options.error().c_str(), static_cast<int>(program::kUsage.size()),
                     program::kUsage.data());
        return 2;
    }
    if (options->help) {
        std::fwrite(program::kUsage.data(), 1, program::kUsage.size(), stdout);
        return 0;
    }
    if (options->trigger || options->cancel) {
        return program::send_press(options->cancel ? bridge::Press{bridge::Press::Kind::cancel, {}}
                                                   : bridge::Press{bridge::Press::Kind::trigger, *options->trigger});
    }
    program::Restart restart(*options);
    const int status = options->headless || !program::display_present() ? program::run_headless(*options, restart)
                                                                         : program::run_desktop(*options, restart);
    if (!restart.requested()) return status;
    // The run has ended: its lock, socket and bridge.json are gone.
    auto started = restart.start();
    if (!started) {
        logging::logger("tiloma")->error("[Restart] the program cannot be started again: {}", started.error());
        return 1;
    }
    logging::logger("tiloma")->info("[Restart] started again as process {}", *started);
    return status;
}
