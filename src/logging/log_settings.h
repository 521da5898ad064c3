#pragma once
// The file log's level: the five levels and the process-wide value the
// file output consults for every record.

#include <atomic>
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace log_settings {

class LogLevel {
public:
    // In order of increasing severity.
    enum Value : std::uint8_t { Trace, Debug, Info, Warn, Error };

    constexpr LogLevel(Value value = Info) : value_(value) {}

    // The whole text lower-cased must be "trace", "debug", "info", "warn" or
    // "error"; nothing is trimmed.
    static std::optional<LogLevel> from_str(std::string_view text);

    constexpr Value value() const { return value_; }
    std::string_view name() const;          // "warn"
    std::string_view display_name() const;  // "Warn"

    friend constexpr auto operator<=>(LogLevel, LogLevel) = default;

private:
    Value value_;
};

// Read by the file output on every logging thread, written by start-up and
// set_log_level; relaxed loads and stores suffice.
inline std::atomic<LogLevel> FILE_LOG_LEVEL{LogLevel::Info};

}  // namespace log_settings
