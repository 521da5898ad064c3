#pragma once
// The personal memory store: terms and notes with the cloud sync's
// bookkeeping, kept in tiloma-memory.json (owner-only) and in one
// process-wide copy, STORE, that every user reaches through with_store.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "events/event_sink.h"
#include "json/codec.h"
#include "locks/mutex.h"
#include "utils/result.h"

namespace commands::tiloma_memory {

inline constexpr std::string_view kMemoryFile = "tiloma-memory.json";
inline constexpr std::string_view kMemoryChanged = "tiloma-memory-changed";
// The log target of the memory features' lines.
inline constexpr std::string_view kMemoryLogTarget = "commands::tiloma_memory";

struct MemoryItem {
    std::string id;
    std::string kind;  // "term", "meeting", "todo", "memo" or "idea"; kept as free text
    std::string text;
    std::optional<std::string> note = std::nullopt;
    std::optional<std::string> source_app = std::nullopt;
    std::uint64_t created_at = 0;  // ms since the Unix epoch
    std::uint64_t updated_at = 0;  // ms since the Unix epoch
    std::string status;            // "approved", "pending" or "rejected"; kept as free text
    bool deleted = false;          // tombstone of an item that reached the cloud
    std::vector<std::string> aliases = {};  // a term's wrong forms
    std::uint32_t hits = 0;
    bool synced = false;  // has been in the cloud at least once

    // The cloud's form: nine members sorted by key, an absent note or
    // sourceApp as null; no aliases, hits or synced.
    json::Value to_contract() const;

    bool operator==(const MemoryItem&) const = default;
};

struct MemoryStore {
    std::vector<MemoryItem> items = {};  // insertion order, tombstones included
    std::uint64_t sync_cursor = 0;
    std::uint64_t last_push_at = 0;

    bool operator==(const MemoryStore&) const = default;
};

// The store's file read whole; any failure (no data folder, no file, not
// UTF-8, not a MemoryStore) gives the empty store. A file that exists but
// failed to read is set aside by the next save_to_disk.
MemoryStore load_from_disk();

// Writes the whole store (pretty JSON) with write_private, after setting
// aside a file that failed to read; the error of the path lookup, the set
// aside or the write.
utils::Result<void> save_to_disk(const MemoryStore& store);

// The process's store: none until the first with_store loads it.
extern locks::Mutex<std::optional<MemoryStore>> STORE;

// Runs operation(MemoryStore&) under STORE, loading the store first when
// none is held, and gives its result. A changing operation changes the
// store and then calls save_to_disk, whose error it returns (the change
// stays in memory). Fails without running it when a holder failed inside
// ("Failed to lock memory store: …"). Never emit or touch the dictionary
// inside the operation.
template <class Operation>
auto with_store(Operation&& operation) -> std::invoke_result_t<Operation, MemoryStore&> {
    auto guard = STORE.lock("memory store");
    if (!guard) return std::move(guard).take_error();
    std::optional<MemoryStore>& held = **guard;
    if (!held) held = load_from_disk();
    return std::forward<Operation>(operation)(*held);
}

// Sends "tiloma-memory-changed" (null payload) to every window; a failure
// is ignored.
void notify(events::EventSink& events);

// The current time in ms since the Unix epoch (0 before it).
std::uint64_t now_ms();

namespace detail {
// Drops the held store and any set-aside mark, as at process start (tests).
void reset();
}  // namespace detail

}  // namespace commands::tiloma_memory

template <>
struct json::Record<commands::tiloma_memory::MemoryItem> {
    using T = commands::tiloma_memory::MemoryItem;
    static constexpr std::string_view expecting = "struct MemoryItem";
    static constexpr bool positional = false;
    static constexpr auto fields = std::tuple{
        json::field("id", &T::id),
        json::field("kind", &T::kind),
        json::field("text", &T::text),
        json::field("note", &T::note).omit_if_none(),
        json::field("sourceApp", &T::source_app).omit_if_none(),
        json::field("createdAt", &T::created_at),
        json::field("updatedAt", &T::updated_at),
        json::field("status", &T::status),
        json::field("deleted", &T::deleted).or_default(),
        json::field("aliases", &T::aliases).or_default().omit_if_empty(),
        json::field("hits", &T::hits).or_default(),
        json::field("synced", &T::synced).or_default(),
    };
};

template <>
struct json::Record<commands::tiloma_memory::MemoryStore> {
    using T = commands::tiloma_memory::MemoryStore;
    static constexpr std::string_view expecting = "struct MemoryStore";
    static constexpr bool positional = false;
    static constexpr auto fields = std::tuple{
        json::field("items", &T::items).or_default(),
        json::field("syncCursor", &T::sync_cursor).or_default(),
        json::field("lastPushAt", &T::last_push_at).or_default(),
    };
};
