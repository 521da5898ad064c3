/*
 * Checks how dictionary entries become lines of text: one form marks the aliases with a label, the
 * other lists them bare, and join_lines strings either form together.
 */
#include "dictionary/lines.h"

#include <gtest/gtest.h>

namespace {

using dictionary::config::DictionaryEntry;

TEST(DictionaryLines, PromptAndRawTextLinesOfAnEntry) {
    struct Case {
        DictionaryEntry entry;
        const char* prompt;
        const char* raw;
    };
    // Without aliases the brackets vanish altogether. An empty alias still takes its place, which
    // leaves the separator standing next to nothing.
    const Case cases[] = {
        {{"Kafka", {}}, "Kafka", "Kafka"},
        {{"Kafka", {"a", "b"}}, "Kafka (别名: a, b)", "Kafka (a, b)"},
        {{"Kafka", {"卡夫卡", "kafka"}}, "Kafka (别名: 卡夫卡, kafka)", "Kafka (卡夫卡, kafka)"},
        // Nothing trimmed, escaped or de-duplicated.
        {{" x ", {"", "y", "y"}}, " x  (别名: , y, y)", " x  (, y, y)"},
        {{"", {}}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prompt);
        EXPECT_EQ(dictionary::prompt_line(c.entry), c.prompt);
        EXPECT_EQ(commands::tiloma_memory::dictionary_line(c.entry), c.raw);
    }
}

// The line format is passed in as a function. Line breaks stand between entries only, so the last
// line has none and an empty list gives an empty string.
TEST(DictionaryLines, JoinsTheLinesOfAllEntriesInOrder) {
    const std::vector<DictionaryEntry> entries = {{"Kafka", {"a", "b"}}, {"Rust", {}}};
    EXPECT_EQ(dictionary::join_lines(entries, dictionary::prompt_line), "Kafka (别名: a, b)\nRust");
    EXPECT_EQ(dictionary::join_lines(entries, commands::tiloma_memory::dictionary_line), "Kafka (a, b)\nRust");
    EXPECT_EQ(dictionary::join_lines({}, dictionary::prompt_line), "");
}

}  // namespace
