/*
 * Feeds the engine's log callback by hand and checks which spdlog lines come out, then lets a
 * failing model load produce one. A capturing logger takes the place of the target logger or,
 * under the empty name, of the default one. The tests share spdlog's process-wide registry, so
 * those that need the target to be absent drop it first.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/fake_family.h"
#include "support/gguf_writer.h"
#include "support/spdlog_capture.h"
#include "tonvera/logging.h"
#include "tonvera/model.h"

namespace {

using test_support::CapturedLogger;
using test_support::LoggedLine;
namespace level = spdlog::level;

TEST(LogTrampoline, LevelsLineFeedsAndBadBytes) {
    CapturedLogger log(std::string(tonvera::logging::TARGET));
    struct Case {
        int32_t engine_level;
        const char* text;
    };
    // Levels 1 to 4 map to info, warn, err and debug, 5 becomes info, and 0 and 6 yield no line.
    // Trailing line feeds go but a carriage return stays: "error\r\n" arrives as "error\r". Empty
    // text still makes a line.
    const Case cases[] = {
        {1, "info\n\n"}, {2, "warn"}, {3, "error\r\n"}, {4, "debug"}, {5, "more"},
        {6, "dropped"},  {0, "none"}, {1, "bad \xFF byte"}, {2, ""},
    };
    for (const Case& c : cases) tonvera::logging::log_trampoline(c.engine_level, c.text, nullptr);
    // Null text must add no line; the exact comparison below would show an extra one.
    tonvera::logging::log_trampoline(1, nullptr, nullptr);
    const std::vector<LoggedLine> expected = {
        {level::info, "info"},  {level::warn, "warn"}, {level::err, "error\r"},
        {level::debug, "debug"}, {level::info, "more"}, {level::info, "bad \xEF\xBF\xBD byte"},
        {level::warn, ""},
    };
    EXPECT_EQ(log.lines(), expected);
}

TEST(LogTrampoline, TheLoggersLevelFilters) {
    CapturedLogger log(std::string(tonvera::logging::TARGET), level::warn);
    for (int32_t engine_level = 1; engine_level <= 5; ++engine_level) {
        tonvera::logging::log_trampoline(engine_level, "x", nullptr);
    }
    // Levels 1, 4 and 5 map to info, debug and info, all below warn.
    const std::vector<LoggedLine> expected = {{level::warn, "x"}, {level::err, "x"}};
    EXPECT_EQ(log.lines(), expected);
}

TEST(LogTrampoline, WithoutATargetLoggerLinesGoToTheDefaultLogger) {
    spdlog::drop(std::string(tonvera::logging::TARGET));
    CapturedLogger fallback("");
    tonvera::logging::log_trampoline(3, "to default", nullptr);
    EXPECT_TRUE(fallback.has(level::err, "to default"));
}

TEST(InitLogging, EngineLinesArriveUnderTheTarget) {
    CapturedLogger log(std::string(tonvera::logging::TARGET));
    tonvera::logging::init_logging();
    const std::string empty = test_support::temp_path("empty.gguf");
    // A zero-byte file fails at the very first read, which makes the engine log an error.
    test_support::write_bytes(empty, {});
    auto model = tonvera::model::Model::load_with(empty, {});
    ASSERT_FALSE(model.ok());
    EXPECT_TRUE(log.has(level::err, "transcribe_model_load_file: short read on file magic for " + empty));
}

TEST(InitLogging, RegistersTheTargetAsACopyOfTheDefaultLogger) {
    spdlog::drop(std::string(tonvera::logging::TARGET));
    CapturedLogger app("");
    tonvera::logging::init_logging();
    auto target = spdlog::get(std::string(tonvera::logging::TARGET));
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->sinks(), spdlog::default_logger()->sinks());
    tonvera::logging::log_trampoline(2, "engine line", nullptr);
    EXPECT_TRUE(app.has(level::warn, "engine line"));
    // The registry outlives the test, so the logger registered here is removed again.
    spdlog::drop(std::string(tonvera::logging::TARGET));
}

}  // namespace
