/*
 * Checks the log level type: parsing from text, its two spellings, its order and its default.
 */
#include "logging/log_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using log_settings::LogLevel;

namespace {

// Case is ignored, but blanks are not trimmed and no aliases are known: "eRRor" parses, "warn "
// and "warning" do not.
TEST(LogLevelTest, FromStrIgnoresCaseOnly) {
    struct Case {
        const char* text;
        std::optional<LogLevel> level;
    };
    const Case cases[] = {
        {"trace", LogLevel::Trace}, {"Debug", LogLevel::Debug}, {"info", LogLevel::Info},
        {"WARN", LogLevel::Warn},   {"eRRor", LogLevel::Error}, {" warn", std::nullopt},
        {"warn ", std::nullopt},    {"verbose", std::nullopt},  {"warning", std::nullopt},
        {"", std::nullopt},         {"fatal", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(LogLevel::from_str(c.text), c.level) << c.text;
}

TEST(LogLevelTest, NamesAndOrder) {
    EXPECT_EQ(LogLevel(LogLevel::Warn).name(), "warn");
    EXPECT_EQ(LogLevel(LogLevel::Warn).display_name(), "Warn");
    EXPECT_EQ(LogLevel(LogLevel::Trace).display_name(), "Trace");
    // Levels compare by severity, so a more severe level is the greater one.
    EXPECT_LT(LogLevel(LogLevel::Debug), LogLevel(LogLevel::Error));
    EXPECT_EQ(LogLevel(), LogLevel(LogLevel::Info));
}

}  // namespace
