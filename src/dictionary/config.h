#pragma once
// The user dictionary of the settings (key userDictionary): words the
// language model must use when it polishes dictated text.

#include <optional>
#include <string>
#include <vector>

#include "json/codec.h"

namespace dictionary::config {

struct DictionaryEntry {
    std::string word;
    std::vector<std::string> aliases;  // other spellings and mis-recognitions

    bool operator==(const DictionaryEntry&) const = default;
};

// Default: off, no entries, threshold 0.13, no raw text.
struct UserDictionary {
    bool enabled = false;
    std::vector<DictionaryEntry> entries;
    float threshold = 0.13f;  // stored and returned only
    std::optional<std::string> raw_text;  // the editor's text, stored as given

    bool operator==(const UserDictionary&) const = default;
};

}  // namespace dictionary::config

template <>
struct json::Record<dictionary::config::DictionaryEntry> {
    static constexpr std::string_view expecting = "struct DictionaryEntry";
    static constexpr auto fields = std::tuple{
        json::field("word", &dictionary::config::DictionaryEntry::word),
        json::field("aliases", &dictionary::config::DictionaryEntry::aliases).or_default(),
    };
};

template <>
struct json::Record<dictionary::config::UserDictionary> {
    static constexpr std::string_view expecting = "struct UserDictionary";
    static constexpr auto fields = std::tuple{
        json::field("enabled", &dictionary::config::UserDictionary::enabled).or_default(),
        json::field("entries", &dictionary::config::UserDictionary::entries).or_default(),
        json::field("threshold", &dictionary::config::UserDictionary::threshold).or_else([] { return 0.13f; }),
        json::field("rawText", &dictionary::config::UserDictionary::raw_text).or_default(),
    };
};
