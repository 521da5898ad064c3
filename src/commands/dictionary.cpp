/*
 * Reads and edits the user dictionary inside the shared settings. Each edit passes a lambda to
 * change_and_write, which runs it on the stored dictionary and saves the result; the lambda
 * refuses an edit by returning an error. Reading takes the lock itself and changes nothing.
 */
#include "commands/dictionary.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "services/settings_edit.h"

namespace commands::dictionary {
namespace {

// The dictionary changed and written under the settings lock; a failed
// write puts the previous dictionary back.
template <class Change>
utils::Result<void> change_and_write(config::AppServices& services, Change&& change) {
    return config::change_and_write(services, &config::AppConfig::user_dictionary, std::forward<Change>(change));
}

}  // namespace

utils::Result<UserDictionary> get_user_dictionary(config::AppServices& services) {
    auto settings = services.settings->lock("config");
    if (!settings) return std::move(settings).take_error();
    // The copy is made while the lock is held, so the caller can use it after the lock is gone.
    return (*settings)->user_dictionary;
}

utils::Result<void> add_dictionary_entry(config::AppServices& services, const DictionaryEntry& entry) {
    spdlog::info("[Dictionary] Adding entry: {}", entry.word);
    return change_and_write(services, [&](UserDictionary& dictionary) -> utils::Result<void> {
        // Tested inside the lambda, as a test made before taking the lock could miss an entry
        // added in between.
        const bool exists = std::any_of(dictionary.entries.begin(), dictionary.entries.end(),
                                        [&](const DictionaryEntry& stored) { return stored.word == entry.word; });
        if (exists) return utils::fail("Entry '" + entry.word + "' already exists");
        dictionary.entries.push_back(entry);
        return {};
    });
}

utils::Result<void> save_user_dictionary(config::AppServices& services, const UserDictionary& dictionary) {
    spdlog::info("[Dictionary] Saving dictionary, enabled: {}, entries: {}", dictionary.enabled,
                 dictionary.entries.size());
    auto saved = change_and_write(services, [&](UserDictionary& stored) -> utils::Result<void> {
        // Stored as passed: the duplicate test of add_dictionary_entry is not applied, so repeated
        // words stay.
        stored = dictionary;
        return {};
    });
    if (saved) spdlog::info("[Dictionary] Dictionary saved successfully");
    return saved;
}

utils::Result<void> remove_dictionary_entry(config::AppServices& services, const std::string& word) {
    spdlog::info("[Dictionary] Removing entry: {}", word);
    return change_and_write(services, [&](UserDictionary& dictionary) -> utils::Result<void> {
        // erase_if returns how many entries went, so two with the same word give 2, and 0 means
        // the word was not there.
        const auto removed = std::erase_if(dictionary.entries,
                                           [&](const DictionaryEntry& stored) { return stored.word == word; });
        if (removed == 0) return utils::fail("Entry '" + word + "' not found");
        return {};
    });
}

}  // namespace commands::dictionary
