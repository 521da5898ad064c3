// The bridge from the engine's log lines to the application logger.
#pragma once

#include <cstdint>
#include <string_view>

namespace tonvera::logging {

// The spdlog logger name engine lines arrive under.
inline constexpr std::string_view TARGET = "tonvera::logging";

// Installs log_trampoline as the engine's process-wide log callback. The
// logger named TARGET is registered as a copy of the default logger when the
// application has not registered one.
void init_logging();

// The engine's callback: decodes the line, drops trailing line feeds and
// logs it at the mapped level (1 info, 2 warn, 3 error, 4 debug, 5 info;
// other levels are dropped). Never throws.
void log_trampoline(int32_t level, const char* text, void* user_data) noexcept;

}  // namespace tonvera::logging
