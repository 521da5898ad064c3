/*
 * Synchronises the memory store with the cloud in one pass: local changes are pushed first, then
 * remote ones are pulled and merged. Two marks in the store drive this: last_push_at decides which
 * local items are sent, and sync_cursor is where the next pull starts. The store is entered
 * through short with_store calls and the requests are made between them, so items are matched
 * again by id afterwards. The newer updated_at wins a merge, and accepted changes reach the
 * services once the store is saved.
 */
#include "cloud_sync/memory_sync.h"

#include <algorithm>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "cloud/client.h"
#include "cloud/session.h"
#include "cloud_settings/settings.h"
#include "logging/logging.h"
#include "memory/store.h"
#include "memory/terms.h"
#include "utils/text.h"

namespace commands::tiloma_cloud {
namespace {

namespace memory = commands::tiloma_memory;

// One pass at a time; a waiting pass holds only its own task's thread.
std::mutex SYNC_LOCK;

// Pulled items of any other kind are not taken into the store.
constexpr std::string_view kKnownKinds[] = {"term", "meeting", "todo", "memo", "idea"};

bool is_known_kind(std::string_view kind) {
    return std::find(std::begin(kKnownKinds), std::end(kKnownKinds), kind) != std::end(kKnownKinds);
}

struct Collected {
    std::vector<memory::MemoryItem> items;
    std::uint64_t push_mark = 0;
};

// Items changed since the last push that are approved or were synced, in
// store order. The mark is capped at this machine's clock, so an item
// stamped ahead by another device's clock cannot lift "lastPushAt" above
// local edits still to come.
Collected collect(const memory::MemoryStore& store, std::uint64_t now) {
    // The mark starts at the stored value, so collecting nothing leaves it where it was.
    Collected collected{{}, store.last_push_at};
    for (const memory::MemoryItem& item : store.items) {
        if (item.updated_at <= store.last_push_at) continue;
        // An item the cloud already holds is sent even when it is no longer approved, so that the
        // change of status reaches the cloud too.
        if (item.status != "approved" && !item.synced) continue;
        collected.items.push_back(item);
        // With last_push_at 100, now 500 and items stamped 300 and 900, the mark goes to 300 and
        // then to min(900, 500) = 500. Both items are sent; the second stays above the mark and is
        // sent again until the clock passes 900.
        collected.push_mark = std::max(collected.push_mark, std::min(item.updated_at, now));
    }
    return collected;
}

// Marks the accepted items synced and, after the last batch, raises
// "lastPushAt"; saves.
utils::Result<void> mark_pushed(std::span<const memory::MemoryItem> accepted, std::optional<std::uint64_t> push_mark) {
    return memory::with_store([&](memory::MemoryStore& store) {
        for (memory::MemoryItem& item : store.items) {
            // Matched by id against the store as it is now, since it may have changed while the
            // request was under way.
            const bool pushed = std::any_of(accepted.begin(), accepted.end(),
                                            [&](const memory::MemoryItem& sent) { return sent.id == item.id; });
            if (pushed) item.synced = true;
        }
        if (push_mark) store.last_push_at = std::max(store.last_push_at, *push_mark);
        return memory::save_to_disk(store);
    });
}

// Sends the items in batches, each marked once the cloud accepted it.
utils::Result<void> push(const Collected& collected) {
    const std::span<const memory::MemoryItem> items(collected.items);
    // The mark equals the stored last_push_at here, so the store is saved with its items and marks
    // unchanged.
    if (items.empty()) return mark_pushed({}, collected.push_mark);
    for (std::size_t start = 0; start < items.size(); start += kPushBatch) {
        const auto batch = items.subspan(start, std::min(kPushBatch, items.size() - start));
        json::Array contracts;
        contracts.reserve(batch.size());
        for (const memory::MemoryItem& item : batch) contracts.push_back(item.to_contract());
        const json::Value body(json::Object{{"items", json::Value(std::move(contracts)), {}}});
        // A failure ends the push with last_push_at not raised. Batches accepted earlier stay
        // marked synced, but the next pass sends them again along with the rest.
        if (auto sent = authed_post(kPushPath, body); !sent) return std::move(sent).take_error();
        // Were kPushBatch 100, 250 items would start batches at 0, 100 and 200; the third holds
        // 50, and 200 + 50 == 250 makes it the one that raises the mark.
        const bool last = start + batch.size() == items.size();
        auto marked = mark_pushed(batch, last ? std::optional(collected.push_mark) : std::nullopt);
        if (!marked) return marked;
    }
    return {};
}

struct Pulled {
    std::vector<memory::MemoryItem> items;  // every element that reads as an item, in order
    bool any_element = false;               // the list held at least one element
    std::optional<std::uint64_t> cursor;
};

// The answer's items; an element that is not an item is skipped with a
// warning, so one bad element does not lose the others' changes.
Pulled read_pull(const json::Value& response) {
    Pulled pulled{{}, false, cursor_of(response)};
    const json::Value* items = json::find_member(response, "items");
    if (items == nullptr || !items->is_array()) return pulled;
    std::size_t unreadable = 0;
    for (const json::Value& element : items->as_array()) {
        pulled.any_element = true;
        auto item = json::from_value<memory::MemoryItem>(element);
        if (item) {
            pulled.items.push_back(std::move(*item));
        } else {
            ++unreadable;
        }
    }
    if (unreadable > 0) {
        logging::logger(kLogTarget)->warn("[tiloma] memory sync: skipped {} pulled item(s) that do not read as items",
                                          unreadable);
    }
    return pulled;
}

// One item the merge took over; before is none when the item is new to this store.
struct Change {
    std::optional<memory::MemoryItem> before;
    memory::MemoryItem after;
};

// Takes over the newer and the new items, moves the cursor and saves.
utils::Result<std::vector<Change>> merge(memory::MemoryStore& store, const Pulled& pulled) {
    std::vector<Change> changes;
    std::optional<std::uint64_t> newest;
    for (const memory::MemoryItem& received : pulled.items) {
        // Counted before the checks below, so items that are then skipped, such as those of an
        // unknown kind, still move the fallback cursor past them.
        newest = std::max(newest.value_or(0), received.updated_at);
        if (!is_known_kind(received.kind)) continue;
        const auto local = std::find_if(store.items.begin(), store.items.end(),
                                        [&](const memory::MemoryItem& item) { return item.id == received.id; });
        if (local != store.items.end()) {
            // A tie keeps the local item: against a local stamp of 500, a received 500 is ignored
            // and 501 is taken.
            if (received.updated_at <= local->updated_at) continue;
            memory::MemoryItem before = *local;
            memory::MemoryItem taken = received;
            // Aliases and hits keep their local values; the other fields come from the cloud,
            // including the deleted flag, so a remote deletion updates the item and does not erase
            // it from the list.
            taken.aliases = local->aliases;
            taken.hits = local->hits;
            taken.synced = true;
            *local = taken;
            changes.push_back({std::move(before), std::move(taken)});
        } else {
            // A deletion of an item this store never had leaves nothing to do.
            if (received.deleted) continue;
            memory::MemoryItem added = received;
            added.synced = true;
            store.items.push_back(added);
            changes.push_back({std::nullopt, std::move(added)});
        }
    }
    // The server's cursor is taken as it is, even if lower. Without one the newest received stamp
    // stands in and can only raise the stored value: from 400, a newest of 350 leaves 400 and 600
    // gives 600. If no element could be read, newest is empty and the cursor stays.
    if (pulled.cursor) {
        store.sync_cursor = *pulled.cursor;
    } else if (pulled.any_element && newest) {
        store.sync_cursor = std::max(store.sync_cursor, *newest);
    }
    if (auto saved = memory::save_to_disk(store); !saved) return std::move(saved).take_error();
    return changes;
}

}  // namespace

// Accepts the cursor as a number or as decimal text, so 42 and "42" give the same value. Other
// types, such as null or an array, give none, and merge then uses its fallback.
std::optional<std::uint64_t> cursor_of(const json::Value& response) {
    const json::Value* cursor = json::find_member(response, "cursor");
    if (cursor == nullptr) return std::nullopt;
    if (cursor->is_unsigned()) return cursor->as_unsigned();
    if (cursor->is_string()) return utils::parse_unsigned_decimal(cursor->as_string());
    return std::nullopt;
}

utils::Result<SyncSummary> sync_memory(config::AppServices& services, events::EventSink& events) {
    const std::lock_guard pass(SYNC_LOCK);
    // Checked after the lock is taken, so a pass that had to wait notices a sign-out or a switch
    // turned off in the meantime.
    if (!load_session()) return SyncSummary{0, 0, std::string(kSyncSignedOut)};
    if (!commands::tiloma_settings::get().memory_sync_enabled) return SyncSummary{0, 0, std::string(kSyncOff)};

    // Taken before the items are collected: the clock cap on the mark then lies before any edit
    // made during the requests.
    const std::uint64_t now = memory::now_ms();
    auto collected = memory::with_store([&](memory::MemoryStore& store) -> utils::Result<Collected> {
        return collect(store, now);
    });
    if (!collected) return std::move(collected).take_error();
    // A failed push ends the pass before the pull, leaving sync_cursor untouched for the next
    // attempt.
    if (auto pushed = push(*collected); !pushed) return std::move(pushed).take_error();

    auto since = memory::with_store(
        [](memory::MemoryStore& store) -> utils::Result<std::uint64_t> { return store.sync_cursor; });
    if (!since) return std::move(since).take_error();
    auto response = authed_get(std::string(kPullPath) + std::to_string(*since));
    if (!response) return std::move(response).take_error();

    const Pulled pulled = read_pull(*response);
    // Merges into the store as it is after the request, so a local edit made meanwhile is compared
    // by its stamp and kept if it is newer.
    auto changes = memory::with_store([&](memory::MemoryStore& store) { return merge(store, pulled); });
    if (!changes) return std::move(changes).take_error();

    // Runs after merge has saved; if the save fails, the return above leaves these changes
    // unapplied.
    for (const Change& change : *changes) memory::apply_remote_term_change(services, events, change.before, change.after);
    // pushed counts the items sent, pulled the changes taken over: ten received items of which two
    // were newer or new count as 2.
    const SyncSummary summary{collected->items.size(), changes->size(), std::nullopt};
    if (summary.pushed > 0 || summary.pulled > 0) memory::notify(events);
    return summary;
}

}  // namespace commands::tiloma_cloud
