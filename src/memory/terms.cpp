/*
 * Learns corrected spellings as terms of the memory store, mirrors approved ones into the user
 * dictionary, and uses both to supply hint words and to order correction candidates. A correction
 * goes into the store first and reaches the dictionary only when its term is approved. The store's
 * lock and the settings lock are taken in turn here, not one inside the other, so the dictionary
 * functions must be called outside with_store.
 */
#include "memory/terms.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "cloud_settings/settings.h"
#include "dictionary/lines.h"
#include "logging/logging.h"
#include "services/settings_edit.h"
#include "utils/text.h"

namespace commands::tiloma_memory {
namespace {

template <class Range, class Value>
bool holds(const Range& range, const Value& value) {
    return std::find(range.begin(), range.end(), value) != range.end();
}

// "teh / hte → the"
std::string learned_note(const std::vector<std::string>& aliases, std::string_view right) {
    return utils::join(aliases, " / ") + " → " + std::string(right);
}

struct Learned {
    std::string status;
    std::vector<std::string> aliases;
};

// The pair learned into the store (STORE held) and saved.
utils::Result<Learned> learn_in_store(MemoryStore& store, const std::string& wrong, const std::string& right,
                                      std::optional<std::string> source_app, bool auto_approve, std::uint64_t now) {
    // The text must match exactly, case included. Tombstones are passed over, so a word learned
    // again after deletion gets a new item, while a rejected term is found and keeps its status.
    const auto found = std::find_if(store.items.begin(), store.items.end(), [&](const MemoryItem& item) {
        return item.kind == "term" && !item.deleted && item.text == right;
    });
    MemoryItem* term = nullptr;
    if (found != store.items.end()) {
        term = &*found;
        if (!holds(term->aliases, wrong)) term->aliases.push_back(wrong);
        ++term->hits;
        // Only a pending term is promoted; a rejected one stays rejected however often the
        // correction recurs.
        if (auto_approve && term->status == "pending") term->status = "approved";
        // Rebuilt from the full alias list: learning hte after teh gives "teh / hte → the" with
        // hits at 2. The source app of the first correction is kept.
        term->note = learned_note(term->aliases, right);
        term->updated_at = now;
    } else {
        // Appending may move the items in memory, so term is taken from the new element.
        term = &store.items.emplace_back(MemoryItem{
            .id = commands::tiloma_settings::new_id(),
            .kind = "term",
            .text = right,
            .note = learned_note({wrong}, right),
            .source_app = std::move(source_app),
            .created_at = now,
            .updated_at = now,
            .status = auto_approve ? "approved" : "pending",
            .aliases = {wrong},
            .hits = 1,
        });
    }
    // Copied, because the caller reads it after the store's lock is released, when term may no
    // longer be valid.
    Learned learned{term->status, term->aliases};
    if (auto saved = save_to_disk(store); !saved) return std::move(saved).take_error();
    return learned;
}

// The raw text is derived from the entries and replaced whole, so both describe the same
// dictionary after each change.
void rebuild_raw_text(dictionary::config::UserDictionary& dictionary) {
    dictionary.raw_text = dictionary::join_lines(dictionary.entries, dictionary_line);
}

// change(UserDictionary&) under the settings lock; then, with the lock
// released, config.json is written and "tiloma-config-updated" sent.
template <class Change>
utils::Result<void> change_dictionary(config::AppServices& services, events::EventSink& events, Change&& change) {
    {
        // A failed lock returns before change runs, leaving dictionary and file untouched.
        auto settings = services.settings->lock("config");
        if (!settings) return std::move(settings).take_error();
        dictionary::config::UserDictionary& dictionary = (**settings).user_dictionary;
        std::forward<Change>(change)(dictionary);
        rebuild_raw_text(dictionary);
    }
    // A failed write returns before the event is sent, with the change still in the settings in
    // memory.
    if (auto written = config::persist_config(services); !written) return written;
    (void)events.emit(kConfigUpdated, json::Value(nullptr));
    return {};
}

// Takes back the term's aliases but leaves the word itself as an entry, even with no aliases left.
// From teh, hte, tha, a term with teh and hte leaves tha. A word that is not found changes no
// entry, yet the configuration is still written.
utils::Result<void> remove_term_from_dictionary(config::AppServices& services, events::EventSink& events,
                                                std::string_view word, const std::vector<std::string>& aliases) {
    return change_dictionary(services, events, [&](dictionary::config::UserDictionary& dictionary) {
        for (dictionary::config::DictionaryEntry& entry : dictionary.entries) {
            if (entry.word != word) continue;
            std::erase_if(entry.aliases, [&](const std::string& alias) { return holds(aliases, alias); });
            break;
        }
    });
}

void warn_sync_failed(const std::string& error) {
    logging::logger(kMemoryLogTarget)->warn("[tiloma] dictionary sync failed: {}", error);
}

}  // namespace

bool is_approved_term(const MemoryItem& item) {
    return item.kind == "term" && item.status == "approved" && !item.deleted;
}

// Gives the term's status after learning, or none when the pair is not worth learning.
utils::Result<std::optional<std::string>> learn_term(config::AppServices& services, events::EventSink& events,
                                                     std::string_view wrong_given, std::string_view right_given,
                                                     std::optional<std::string> source_app) {
    const std::string wrong(utils::trim_whitespace(wrong_given));
    const std::string right(utils::trim_whitespace(right_given));
    // Lengths are counted in characters after trimming. The comparison is case-sensitive, so a
    // correction of case alone is still a pair.
    if (utils::char_count(right) < kMinTermChars || utils::char_count(wrong) < kMinTermChars || wrong == right ||
        utils::char_count(right) > kMaxRightChars) {
        return std::optional<std::string>();
    }
    const bool auto_approve = commands::tiloma_settings::get().auto_approve_terms;
    const std::uint64_t now = now_ms();

    auto learned = with_store([&](MemoryStore& store) {
        return learn_in_store(store, wrong, right, std::move(source_app), auto_approve, now);
    });
    if (!learned) return std::move(learned).take_error();

    // This also holds for a term approved earlier while automatic approval is off, so its new
    // alias reaches the dictionary as well.
    if (learned->status == "approved") {
        // An error here comes after the store was saved, so the term itself stays learned.
        if (auto mirrored = add_term_to_dictionary(services, events, right, learned->aliases); !mirrored) {
            return std::move(mirrored).take_error();
        }
    }
    // Dictated text stays out of the log above debug level.
    const auto log = logging::logger(kMemoryLogTarget);
    log->info("[tiloma] term learned ({})", learned->status);
    log->debug("[tiloma] term {} → {} ({})", utils::debug_quoted(wrong), utils::debug_quoted(right), learned->status);
    notify(events);
    return std::optional<std::string>(std::move(learned->status));
}

// Copies the terms out, so callers use them without holding the store. On failure the list is
// empty and hints and ranking go on without terms.
std::vector<ApprovedTerm> approved_terms() {
    // The result type is spelled out because with_store returns its own lock error through it.
    auto terms = with_store([](MemoryStore& store) -> utils::Result<std::vector<ApprovedTerm>> {
        std::vector<ApprovedTerm> found;
        for (const MemoryItem& item : store.items) {
            if (is_approved_term(item)) found.push_back({item.text, item.aliases});
        }
        return found;
    });
    if (!terms) {
        logging::logger(kMemoryLogTarget)->warn("[tiloma] approved terms unavailable: {}", terms.error());
        return {};
    }
    return std::move(*terms);
}

// Approved terms come first, in store order, followed by the dictionary's words.
HintWords hint_words(const config::AppServices& services) {
    HintWords hints{.words = {}, .terms = approved_terms()};
    for (const ApprovedTerm& term : hints.terms) hints.words.push_back(term.text);
    auto settings = services.settings->lock("config");
    if (!settings) {
        logging::logger(kMemoryLogTarget)->warn("[tiloma] dictionary words unavailable: {}", settings.error());
        // The terms gathered so far are still useful without the dictionary.
        return hints;
    }
    for (const dictionary::config::DictionaryEntry& entry : (**settings).user_dictionary.entries) {
        // An approved term is normally in the dictionary too; this check keeps it from being
        // listed twice.
        if (!holds(hints.words, entry.word)) hints.words.push_back(entry.word);
        if (hints.words.size() >= kHintWordLimit) break;
    }
    return hints;
}

// Puts likely corrections of selected first. With the term "the" (alias teh), selected teh and
// candidates ten, the, the order becomes the, ten. When respoken is set, ten stays in front,
// because the first candidate is then kept as it is and the rest are sorted behind it.
std::vector<std::string> rank_with_lexicon(std::vector<std::string> candidates, std::string_view selected,
                                           bool respoken, const std::vector<std::string>& words) {
    const std::vector<ApprovedTerm> terms = approved_terms();
    const std::string_view sel = utils::trim_whitespace(selected);
    const auto corrects_selection = [&](const ApprovedTerm& term) { return holds(term.aliases, sel); };

    std::vector<std::string> ranked;
    std::vector<std::string> pool;
    if (respoken) {
        // Taking the front of an empty list below would be undefined.
        if (candidates.empty()) return {};
        ranked.push_back(std::move(candidates.front()));
        pool.assign(std::make_move_iterator(candidates.begin() + 1), std::make_move_iterator(candidates.end()));
    } else {
        pool = std::move(candidates);
        for (const ApprovedTerm& term : terms) {
            // A term that equals the selection would offer no change, so it is not brought in.
            if (term.text == sel || !corrects_selection(term)) continue;
            // Erasing first makes this a move to the front when the term is already a candidate.
            // Each insertion goes ahead of the last, so of two matching terms the one later in the
            // store leads.
            std::erase(pool, term.text);
            pool.insert(pool.begin(), term.text);
        }
    }

    const auto is_term_text = [&](const std::string& candidate) {
        return std::any_of(terms.begin(), terms.end(), [&](const ApprovedTerm& term) { return term.text == candidate; });
    };
    // Candidates that are terms or listed words go ahead of the others; within each group the
    // pool's order is kept.
    std::vector<std::string> known;
    std::vector<std::string> others;
    for (std::string& candidate : pool) {
        (is_term_text(candidate) || holds(words, candidate) ? known : others).push_back(std::move(candidate));
    }
    if (!respoken) {
        const auto first = std::find_if(known.begin(), known.end(), [&](const std::string& candidate) {
            return std::any_of(terms.begin(), terms.end(), [&](const ApprovedTerm& term) {
                return term.text == candidate && corrects_selection(term);
            });
        });
        // Moves that one candidate to the front and shifts those before it back by one: a, b, c
        // with c found becomes c, a, b.
        if (first != known.end()) std::rotate(known.begin(), first, first + 1);
    }

    for (std::vector<std::string>* part : {&known, &others}) {
        for (std::string& candidate : *part) {
            // Compares with the entry placed last, so a, a, b gives a, b. This also drops a repeat
            // of the respoken candidate right behind it.
            if (!ranked.empty() && ranked.back() == candidate) continue;
            // The respoken candidate counts towards the limit as well.
            if (ranked.size() == kRankedLimit) return ranked;
            ranked.push_back(std::move(candidate));
        }
    }
    return ranked;
}

// Merges into an existing entry of the same word or appends a new one; aliases already there are
// not repeated.
utils::Result<void> add_term_to_dictionary(config::AppServices& services, events::EventSink& events,
                                           std::string_view word, const std::vector<std::string>& aliases) {
    std::vector<std::string> dictionary_aliases;
    for (const std::string& alias : aliases) {
        // Aliases shorter than the minimum stay in the store's term but are kept out of the
        // dictionary.
        if (utils::char_count(alias) >= kMinTermChars) dictionary_aliases.push_back(alias);
    }
    return change_dictionary(services, events, [&](dictionary::config::UserDictionary& dictionary) {
        auto entry = std::find_if(dictionary.entries.begin(), dictionary.entries.end(),
                                  [&](const dictionary::config::DictionaryEntry& stored) { return stored.word == word; });
        if (entry == dictionary.entries.end()) {
            // Moving the captured list is fine because change_dictionary runs the change once.
            dictionary.entries.push_back({std::string(word), std::move(dictionary_aliases)});
        } else {
            for (std::string& alias : dictionary_aliases) {
                if (!holds(entry->aliases, alias)) entry->aliases.push_back(std::move(alias));
            }
        }
        // Adding a term switches the dictionary on, even if it was off before.
        dictionary.enabled = true;
    });
}

// Brings the dictionary in line with an edited item. Pending to approved adds, approved to deleted
// takes the aliases back, and a renamed approved term does both, old text first. Each step writes
// the configuration and sends its own event.
void sync_term_dictionary(config::AppServices& services, events::EventSink& events, const MemoryItem& before,
                          const MemoryItem& after) {
    const bool was = is_approved_term(before);
    const bool now = is_approved_term(after);
    // Still approved under the same text: nothing is written, and a difference in aliases alone is
    // not carried over.
    if (was && now && before.text == after.text) return;
    if (was) {
        if (auto removed = remove_term_from_dictionary(services, events, before.text, before.aliases); !removed) {
            warn_sync_failed(removed.error());
            // Without the removal the addition is not tried, so the old form stays as it was.
            return;
        }
    }
    if (now) {
        if (auto added = add_term_to_dictionary(services, events, after.text, after.aliases); !added) {
            warn_sync_failed(added.error());
        }
    }
}

// With no earlier item there is nothing to take back, so an approved term is simply added.
void apply_remote_term_change(config::AppServices& services, events::EventSink& events,
                              const std::optional<MemoryItem>& before, const MemoryItem& after) {
    if (before) {
        sync_term_dictionary(services, events, *before, after);
        return;
    }
    if (!is_approved_term(after)) return;
    if (auto added = add_term_to_dictionary(services, events, after.text, after.aliases); !added) {
        warn_sync_failed(added.error());
    }
}

}  // namespace commands::tiloma_memory
