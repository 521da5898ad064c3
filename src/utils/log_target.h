#pragma once
// Log targets: a module's lines go to the logger named after it, which
// shares the default logger's sinks and level.

#include <memory>
#include <string_view>

namespace spdlog {
class logger;
}

namespace utils {

// The logger registered under target; registered as a copy of the default
// logger on first use, and the default logger itself if that fails.
std::shared_ptr<spdlog::logger> log_target(std::string_view target);

}  // namespace utils
