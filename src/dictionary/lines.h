#pragma once
// The two one-line text forms of a dictionary entry: the prompt line handed
// to the language model and the raw-text line of the dictionary editor.

#include <string>
#include <vector>

#include "dictionary/config.h"

namespace dictionary {

// "Kafka (别名: 卡夫卡, kafka)"; the word alone without aliases. Nothing is
// trimmed, escaped or de-duplicated.
std::string prompt_line(const config::DictionaryEntry& entry);

// The line of every entry, in entry order, joined by a line feed (none at
// the end): the prompt block from prompt_line, the editor's raw text from
// commands::tiloma_memory::dictionary_line.
std::string join_lines(const std::vector<config::DictionaryEntry>& entries,
                       std::string (*line)(const config::DictionaryEntry&));

}  // namespace dictionary

// Named with the memory commands that rebuild the raw text from it.
namespace commands::tiloma_memory {

// "Kafka (卡夫卡, kafka)"; the word alone without aliases.
std::string dictionary_line(const dictionary::config::DictionaryEntry& entry);

}  // namespace commands::tiloma_memory
