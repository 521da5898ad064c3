#include <cstdio>
#include <span>

#include "desktop.h"
#include "headless.h"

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
    if (options->headless || !program::display_present()) return program::run_headless(*options);
    return program::run_desktop(*options);
}
