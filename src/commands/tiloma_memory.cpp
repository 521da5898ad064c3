/*
 * Runs the commands on the stored memory items: each one works on the store inside a with_store
 * callback and carries copies out of it. A change is checked first, then applied and saved in the
 * callback; only after a successful save are the dictionary and the pages told. Edits and
 * deletions pass the item's state before and after to sync_term_dictionary, which lets one call
 * cover a changed text, kind or status as well as a removal.
 */
#include "commands/tiloma_memory.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "cloud_settings/settings.h"
#include "correction_events/frontmost.h"
#include "logging/logging.h"
#include "memory/terms.h"
#include "utils/text.h"

namespace commands::tiloma_memory {
namespace {

constexpr std::array<std::string_view, 5> kKinds = {"term", "meeting", "todo", "memo", "idea"};
constexpr std::array<std::string_view, 3> kStatuses = {"approved", "pending", "rejected"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& allowed, std::string_view value) {
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

bool is_blank(std::string_view text) { return utils::trim_whitespace(text).empty(); }

// Only the text is lowered here, so the query must arrive in lower case: "kube" is found in
// "Kubernetes", while "Kube" would match nothing.
bool contains_lower(std::string_view text, std::string_view query) {
    return utils::to_lower(text).find(query) != std::string::npos;
}

// An absent query accepts every live item of the kind. Otherwise one hit in the text, the note or
// an alias is enough.
bool matches(const MemoryItem& item, const std::optional<std::string>& kind, const std::optional<std::string>& query) {
    if (item.deleted) return false;
    if (kind && *kind != "all" && *kind != item.kind) return false;
    if (!query) return true;
    return contains_lower(item.text, *query) || (item.note && contains_lower(*item.note, *query)) ||
           std::any_of(item.aliases.begin(), item.aliases.end(),
                       [&](const std::string& alias) { return contains_lower(alias, *query); });
}

// Gives a pointer into the store's vector, null for an unknown id. It holds only inside the
// with_store callback and until items is grown or erased from.
MemoryItem* find_item(MemoryStore& store, std::string_view id) {
    const auto found =
        std::find_if(store.items.begin(), store.items.end(), [&](const MemoryItem& item) { return item.id == id; });
    return found == store.items.end() ? nullptr : &*found;
}

// Copies of one item around a change, which stay valid once the store is released and the item has
// moved or gone.
struct Change {
    MemoryItem before;
    MemoryItem after;
};

}  // namespace

utils::Result<std::vector<MemoryItem>> tiloma_memory_list(const std::optional<std::string>& kind,
                                                          const std::optional<std::string>& query) {
    std::optional<std::string> lowered;
    if (query) {
        std::string folded = utils::to_lower(utils::trim_whitespace(*query));
        // A blank query stays absent, so it lists everything of the kind.
        if (!folded.empty()) lowered = std::move(folded);
    }
    auto listed = with_store([&](MemoryStore& store) -> utils::Result<std::vector<MemoryItem>> {
        std::vector<MemoryItem> kept;
        for (const MemoryItem& item : store.items) {
            if (matches(item, kind, lowered)) kept.push_back(item);
        }
        return kept;
    });
    if (!listed) return listed;
    // The sort works on the copies, so the store keeps its own order. It has to be stable to leave
    // items with equal times in store order.
    std::stable_sort(listed->begin(), listed->end(),
                     [](const MemoryItem& a, const MemoryItem& b) { return a.updated_at > b.updated_at; });
    return listed;
}

utils::Result<MemoryItem> tiloma_memory_add(config::AppServices& services, events::EventSink& events,
                                            const std::string& kind, const std::string& text,
                                            const std::optional<std::string>& note) {
    if (!one_of(kKinds, kind)) return utils::fail("bad kind " + kind);
    // Trimmed before the test for empty, so "  Paris " is stored as "Paris" and "   " is refused.
    const std::string trimmed(utils::trim_whitespace(text));
    if (trimmed.empty()) return utils::fail("empty");
    const std::uint64_t now = now_ms();
    MemoryItem item{
        .id = commands::tiloma_settings::new_id(),
        .kind = kind,
        .text = trimmed,
        .note = note && !is_blank(*note) ? note : std::nullopt,
        .created_at = now,
        .updated_at = now,
        .status = "approved",
    };
    auto saved = with_store([&](MemoryStore& store) {
        // The store gets a copy, since the same item is returned to the caller at the end.
        store.items.push_back(item);
        return save_to_disk(store);
    });
    if (!saved) return std::move(saved).take_error();
    if (kind == "term") {
        // The item is already saved at this point, so a dictionary failure must not turn the
        // answer into an error.
        if (auto mirrored = add_term_to_dictionary(services, events, trimmed, {}); !mirrored) {
            logging::logger(kMemoryLogTarget)->warn("[tiloma] dictionary sync failed: {}", mirrored.error());
        }
    }
    notify(events);
    return item;
}

utils::Result<MemoryItem> tiloma_memory_update(config::AppServices& services, events::EventSink& events,
                                               const std::string& id, const MemoryPatch& patch) {
    // Both values are checked before the store is opened, so a refused patch leaves the item and
    // its updatedAt as they were.
    if (patch.status && !one_of(kStatuses, *patch.status)) return utils::fail("bad status " + *patch.status);
    if (patch.kind && !one_of(kKinds, *patch.kind)) return utils::fail("bad kind " + *patch.kind);
    const std::uint64_t now = now_ms();
    auto changed = with_store([&](MemoryStore& store) -> utils::Result<Change> {
        MemoryItem* item = find_item(store, id);
        if (item == nullptr) return utils::fail("not found");
        // The old state must be copied before the first assignment below, as item points at the
        // stored object itself.
        Change change{.before = *item, .after = {}};
        if (patch.text) {
            const std::string_view text = utils::trim_whitespace(*patch.text);
            // Unlike in an add, blank text is no error here: a patch with "  " leaves the old text
            // and still applies its other members.
            if (!text.empty()) item->text = std::string(text);
        }
        if (patch.note) item->note = is_blank(*patch.note) ? std::nullopt : patch.note;
        if (patch.status) item->status = *patch.status;
        if (patch.kind) item->kind = *patch.kind;
        item->updated_at = now;
        change.after = *item;
        if (auto saved = save_to_disk(store); !saved) return std::move(saved).take_error();
        return change;
    });
    if (!changed) return std::move(changed).take_error();
    sync_term_dictionary(services, events, changed->before, changed->after);
    notify(events);
    return std::move(changed->after);
}

utils::Result<void> tiloma_memory_delete(config::AppServices& services, events::EventSink& events,
                                         const std::string& id) {
    const std::uint64_t now = now_ms();
    auto changed = with_store([&](MemoryStore& store) -> utils::Result<std::optional<Change>> {
        MemoryItem* item = find_item(store, id);
        // An empty optional tells the code after the callback that nothing changed, which skips
        // both the save and the dictionary but not the event.
        if (item == nullptr) return std::optional<Change>();
        Change change{.before = *item, .after = *item};
        // Set on the copy for both branches, so the dictionary sync sees a deleted item even when
        // the stored one is erased outright.
        change.after.deleted = true;
        if (item->synced) {
            // The cloud has it: the tombstone stays so the deletion is pushed.
            item->deleted = true;
            item->updated_at = now;
            change.after = *item;
        } else {
            // The pointer's distance from data() is the item's index. After the erase the pointer
            // must not be used, which is why change was filled beforehand.
            store.items.erase(store.items.begin() + (item - store.items.data()));
        }
        if (auto saved = save_to_disk(store); !saved) return std::move(saved).take_error();
        return std::optional<Change>(std::move(change));
    });
    if (!changed) return std::move(changed).take_error();
    if (*changed) sync_term_dictionary(services, events, (*changed)->before, (*changed)->after);
    notify(events);
    return {};
}

utils::Result<std::optional<std::string>> tiloma_learn_term(config::AppServices& services, events::EventSink& events,
                                                            const std::string& wrong, const std::string& right) {
    return learn_term(services, events, wrong, right, commands::tiloma::frontmost_bundle());
}

}  // namespace commands::tiloma_memory
