#pragma once
// The fatal-error call of the back end's own code (a failed invariant that
// leaves nothing sound to go on with).

#include <source_location>
#include <string_view>

namespace utils {

// Called by fatal(); it must not return. Set once at start-up, before other
// threads run.
using FatalHandler = void (*)(std::string_view message, const std::source_location& location);
void set_fatal_handler(FatalHandler handler);

// Hands the message and the caller's location to the fatal handler; without
// one (or should it return) prints them to standard error and aborts.
[[noreturn]] void fatal(std::string_view message, std::source_location location = std::source_location::current());

}  // namespace utils
