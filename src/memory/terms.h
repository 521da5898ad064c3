#pragma once
// Learned terms: corrections wrong → right kept as term items of the memory
// store, approved terms mirrored into the user dictionary of the shared
// settings, and the words and ranking the correction candidates use.
//
// STORE and the settings lock are never held together: every operation
// copies what it needs under one, releases it, then takes the other, and
// emits its events after both are released.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/event_sink.h"
#include "memory/store.h"
#include "services/app_services.h"
#include "utils/result.h"

namespace commands::tiloma_memory {

inline constexpr std::string_view kConfigUpdated = "tiloma-config-updated";
inline constexpr std::size_t kMinTermChars = 2;     // wrong and right, trimmed; dictionary aliases
inline constexpr std::size_t kMaxRightChars = 40;   // right, trimmed
inline constexpr std::size_t kHintWordLimit = 200;  // once dictionary words are added
inline constexpr std::size_t kRankedLimit = 6;

// A term item with status "approved" that is not deleted.
bool is_approved_term(const MemoryItem& item);

struct ApprovedTerm {
    std::string text;
    std::vector<std::string> aliases;

    bool operator==(const ApprovedTerm&) const = default;
};

// Learns wrong → right (both trimmed here). Nothing when the pair is
// ignored (a side under 2 characters, equal sides, right over 40
// characters): nothing is changed, logged or sent. Otherwise the term's
// status after the learn, once the store is saved, an approved term is
// mirrored and "tiloma-memory-changed" sent. Fails with the save's or the
// mirror's error; the store keeps the change then and nothing is sent.
utils::Result<std::optional<std::string>> learn_term(config::AppServices& services, events::EventSink& events,
                                                     std::string_view wrong, std::string_view right,
                                                     std::optional<std::string> source_app);

// Copies of the approved terms, in store order; none when the store cannot
// be locked.
std::vector<ApprovedTerm> approved_terms();

struct HintWords {
    std::vector<std::string> words;  // the terms' texts, then dictionary words up to 200 in all
    std::vector<ApprovedTerm> terms;
};

// The words handed to the candidate prompt: every approved term's text,
// then dictionary words not among them, stopping once there are 200. No
// alias ever becomes a word; the dictionary's enabled flag is not read.
HintWords hint_words(const config::AppServices& services);

// The candidates ordered for the pick window: after a re-speak its first
// candidate stays first; otherwise every approved term whose aliases hold
// the selection (trimmed) is put in front. Then known words (approved term
// texts and words) before the rest, equal neighbours merged, at most 6.
std::vector<std::string> rank_with_lexicon(std::vector<std::string> candidates, std::string_view selected,
                                           bool respoken, const std::vector<std::string>& words);

// Mirrors an approved term into the user dictionary: its aliases of 2 or
// more characters are appended to the first entry of that word (a new entry
// at the end when there is none), the dictionary is switched on, rawText
// rebuilt, config.json written and "tiloma-config-updated" sent. Fails with
// the settings lock's or the write's error (the settings keep the change
// and nothing is sent).
utils::Result<void> add_term_to_dictionary(config::AppServices& services, events::EventSink& events,
                                           std::string_view word, const std::vector<std::string>& aliases);

// Keeps the dictionary in step with one change of an item: an approved
// term's aliases leave the entry of its old text and join the entry of its
// new one. A change of aliases alone is not mirrored. Failures are logged
// as warnings; a failed removal skips the addition.
void sync_term_dictionary(config::AppServices& services, events::EventSink& events, const MemoryItem& before,
                          const MemoryItem& after);

// Mirrors one item taken over from the cloud: a changed item through
// sync_term_dictionary; an added approved term through
// add_term_to_dictionary (a failure logged as a warning); any other added
// item is left alone.
void apply_remote_term_change(config::AppServices& services, events::EventSink& events,
                              const std::optional<MemoryItem>& before, const MemoryItem& after);

}  // namespace commands::tiloma_memory
