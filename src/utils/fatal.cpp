/*
 * Keeps one process-wide handler that gets each fatal message first, with printing and aborting as
 * the fallback.
 */
#include "utils/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace utils {
namespace {

std::atomic<FatalHandler> fatal_handler{nullptr};

}  // namespace

void set_fatal_handler(FatalHandler handler) { fatal_handler.store(handler); }

void fatal(std::string_view message, std::source_location location) {
    if (const FatalHandler handler = fatal_handler.load()) handler(message, location);
    // The view need not end in a zero byte, so its length goes along as the precision.
    std::fprintf(stderr, "fatal error at %s:%u:%u: %.*s\n", location.file_name(),
                 static_cast<unsigned>(location.line()), static_cast<unsigned>(location.column()),
                 static_cast<int>(message.size()), message.data());
    std::abort();
}

}  // namespace utils
