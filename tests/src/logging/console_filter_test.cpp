/*
 * Checks how a console filter expression is parsed and which records it then admits. An expression
 * is a comma-separated list of directives, optionally followed by a slash and a regular expression
 * for the message. The parsed filter is asked with a target, a level and a message, and a record
 * must pass both the directives and the expression. Parts that do not parse are dropped, and a
 * caller can collect a text for each of them. The last test takes the expression from an
 * environment variable instead.
 */
#include "logging/console_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scoped_env.h"

using logging::ConsoleFilter;
namespace level = spdlog::level;

namespace {

TEST(ConsoleFilterTest, Table) {
    struct Case {
        const char* expression;
        const char* target;
        level::level_enum level;
        const char* message;
        bool admitted;
    };
    // The more specific module decides, whatever the order: in "info,audio::capture=debug" a debug
    // record of audio::capture passes, and "audio=off,info" silences audio although info follows.
    // For the same module the later directive wins, so "audio=error,audio=trace" admits trace.
    // Names match up to a "::" boundary, hence "audio::captured" is not below "audio::capture".
    // Once a directive names a module, the others get nothing unless a bare level covers them.
    const Case cases[] = {
        // Blank: info and above for every module.
        {"", "tiloma", level::info, "m", true},
        {"   ", "audio::capture", level::info, "m", true},
        {" \t", "audio::capture", level::debug, "m", false},
        {",,", "tiloma", level::info, "m", true},
        // A level for every module.
        {"warn", "tiloma", level::warn, "m", true},
        {"warn", "tiloma", level::err, "m", true},
        {"warn", "audio::capture", level::info, "m", false},
        {"WARN", "tiloma", level::info, "m", false},
        {"WARN", "tiloma", level::critical, "m", true},
        // A module with a level: that module and those below it; no other.
        {"audio::capture=debug", "audio::capture", level::debug, "m", true},
        {"audio::capture=debug", "audio::capture::worker", level::debug, "m", true},
        {"audio::capture=debug", "audio::capture", level::trace, "m", false},
        {"audio::capture=debug", "audio::captured", level::err, "m", false},
        {"audio::capture=debug", "audio", level::err, "m", false},
        {"audio::capture=debug", "tiloma", level::err, "m", false},
        {"info,audio::capture=debug", "audio::capture", level::debug, "m", true},
        {"info,audio::capture=debug", "tiloma", level::debug, "m", false},
        {"info,audio::capture=debug", "tiloma", level::info, "m", true},
        {" audio = warn , info ", "audio::vad", level::info, "m", false},
        {"audio=off,info", "audio", level::err, "m", false},
        {"audio=off,info", "tiloma", level::info, "m", true},
        {"audio=error,audio=trace", "audio", level::trace, "m", true},
        // A module alone: every level of it.
        {"tonvera", "tonvera", level::trace, "m", true},
        {"tonvera", "tonvera::logging", level::debug, "m", true},
        {"tonvera", "tiloma", level::err, "m", false},
        // A message expression.
        {"info/timeout", "tiloma", level::info, "request timeout after 5 s", true},
        {"info/timeout", "tiloma", level::err, "done", false},
        {"info/timeout", "tiloma", level::debug, "timeout", false},
        {"info/time.ut$", "tiloma", level::warn, "no timeout", true},
        {"/timeout", "tiloma", level::info, "timeout", true},
        {"/timeout", "tiloma", level::debug, "timeout", false},
        {"info/a/b", "tiloma", level::info, "x a/b", true},
        // What does not parse is left out.
        {"audio=verbose", "tiloma", level::info, "m", true},
        {"audio=verbose,warn", "audio", level::info, "m", false},
        {"=debug", "tiloma", level::debug, "m", false},
        {"info/[", "tiloma", level::info, "anything", true},
    };
    for (const Case& c : cases) {
        const ConsoleFilter filter = ConsoleFilter::parse(c.expression);
        // The level and the message are separate hurdles: "info/timeout" refuses "done" even at
        // err, and refuses "timeout" at debug. Only the first slash splits, so "info/a/b" searches
        // for "a/b".
        EXPECT_EQ(filter.admits(c.target, c.level, c.message), c.admitted)
            << '"' << c.expression << "\" " << c.target << " " << level::to_string_view(c.level).data() << " "
            << c.message;
    }
}

TEST(ConsoleFilterTest, ProblemsAreReported) {
    std::vector<std::string> problems;
    // The expression after the slash is reported first although it stands last; the directives
    // follow in their written order.
    ConsoleFilter::parse("warn,audio=verbose,a=b=c/(", &problems);
    ASSERT_EQ(problems.size(), 3u);
    // Only the start is compared, because the rest is the regular expression library's own
    // wording.
    EXPECT_EQ(problems[0].rfind("invalid message expression '(': ", 0), 0u) << problems[0];
    EXPECT_EQ(problems[1], "invalid directive 'audio=verbose', ignoring it");
    EXPECT_EQ(problems[2], "invalid directive 'a=b=c', ignoring it");
}

TEST(ConsoleFilterTest, ReadsTheEnvironment) {
    {
        // The block ends this guard before the next one is made, so the two settings of the same
        // variable do not overlap.
        test_support::ScopedEnv unset("TILOMA_LOG", nullptr);
        EXPECT_TRUE(ConsoleFilter::from_environment().admits("x", level::info, "m"));
        EXPECT_FALSE(ConsoleFilter::from_environment().admits("x", level::debug, "m"));
    }
    test_support::ScopedEnv set("TILOMA_LOG", "x=trace");
    EXPECT_TRUE(ConsoleFilter::from_environment().admits("x", level::trace, "m"));
    // "x=trace" names one module and no general level, so even an error from y is refused.
    EXPECT_FALSE(ConsoleFilter::from_environment().admits("y", level::err, "m"));
}

}  // namespace
