/*
 * Converts between log levels and their texts, using the enum value as an index into two parallel
 * tables.
 */
#include "logging/log_settings.h"

#include <array>
#include <string>

#include "utils/text.h"

namespace log_settings {
namespace {

// Both tables must follow the order of LogLevel::Value: from_str turns the index back into a
// level, so "WARN" matches index 3 and gives Warn.
constexpr std::array<std::string_view, 5> kNames = {"trace", "debug", "info", "warn", "error"};
constexpr std::array<std::string_view, 5> kDisplayNames = {"Trace", "Debug", "Info", "Warn", "Error"};

}  // namespace

std::optional<LogLevel> LogLevel::from_str(std::string_view text) {
    const std::string lowered = utils::to_lower(text);
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (lowered == kNames[i]) return LogLevel(static_cast<Value>(i));
    }
    return std::nullopt;
}

std::string_view LogLevel::name() const { return kNames[value_]; }
std::string_view LogLevel::display_name() const { return kDisplayNames[value_]; }

}  // namespace log_settings
