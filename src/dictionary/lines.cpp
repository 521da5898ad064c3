/*
 * Builds the text forms of dictionary entries. Both forms share line_with_aliases and differ in
 * the label they pass; join_lines takes either one as a function pointer and makes the block.
 */
#include "dictionary/lines.h"

#include <string_view>

#include "utils/text.h"

namespace dictionary {
namespace {

// The word, then " (" label aliases ")" when there are aliases.
std::string line_with_aliases(const config::DictionaryEntry& entry, std::string_view label) {
    // Without this case an entry with no aliases would end in empty brackets.
    if (entry.aliases.empty()) return entry.word;
    std::string out = entry.word;
    out += " (";
    out += label;
    out += utils::join(entry.aliases, ", ");
    out += ')';
    return out;
}

}  // namespace

std::string prompt_line(const config::DictionaryEntry& entry) { return line_with_aliases(entry, "别名: "); }

// No entries give an empty string.
std::string join_lines(const std::vector<config::DictionaryEntry>& entries,
                       std::string (*line)(const config::DictionaryEntry&)) {
    std::vector<std::string> lines;
    lines.reserve(entries.size());
    for (const config::DictionaryEntry& entry : entries) lines.push_back(line(entry));
    return utils::join(lines, "\n");
}

}  // namespace dictionary

namespace commands::tiloma_memory {

std::string dictionary_line(const dictionary::config::DictionaryEntry& entry) {
    // The helper sits in an unnamed namespace, so this function has to stay in the same source
    // file to reach it.
    return dictionary::line_with_aliases(entry, "");
}

}  // namespace commands::tiloma_memory
