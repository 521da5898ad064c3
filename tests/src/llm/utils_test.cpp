/*
 * Checks with one table that migrating a prompt strips a trailing placeholder and then trims.
 */
#include "llm/utils.h"

#include <gtest/gtest.h>

namespace {

TEST(MigratePrompt, DropsTheOldPlaceholderAndOnlyThenTrims) {
    struct Case {
        const char* prompt;
        const char* migrated;
    };
    // Without a placeholder at the end nothing changes, not even outer blanks: "  keep me  " stays
    // whole, and so does "{text} 之后".
    const Case cases[] = {
        {"请润色：{text}", "请润色："},
        {"  请润色\n{text}{text}  ", "请润色"},
        {"{text}", ""},
        {"\xe3\x80\x80润色 {text}\xe3\x80\x80", "润色"},  // U+3000 is white space too
        {"a {text} {text}", "a {text}"},                    // repetitions only when adjacent
        {"  keep me  ", "  keep me  "},
        {"   ", "   "},
        {"{text} 之后", "{text} 之后"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(llm::utils::migrate_prompt(c.prompt), c.migrated) << c.prompt;
}

}  // namespace
