#pragma once
// The user dictionary commands, on the shared settings. Each takes the
// settings lock ("Failed to lock config: …") and holds it through the write
// of config.json; a change whose write fails is undone in memory, so a
// reported failure leaves the dictionary as it was.

#include <string>

#include "dictionary/config.h"
#include "services/app_services.h"
#include "utils/result.h"

namespace commands::dictionary {

using ::dictionary::config::DictionaryEntry;
using ::dictionary::config::UserDictionary;

utils::Result<UserDictionary> get_user_dictionary(config::AppServices& services);

// Appends the entry unless one has the same word (exact bytes):
// "Entry '{}' already exists".
utils::Result<void> add_dictionary_entry(config::AppServices& services, const DictionaryEntry& entry);

// Replaces the whole dictionary.
utils::Result<void> save_user_dictionary(config::AppServices& services, const UserDictionary& dictionary);

// Removes every entry with that word (exact bytes): "Entry '{}' not found"
// when none has it.
utils::Result<void> remove_dictionary_entry(config::AppServices& services, const std::string& word);

}  // namespace commands::dictionary
