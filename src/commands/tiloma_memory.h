#pragma once
// The memory library's commands (main thread): list, add, edit and delete
// memory items, and learn a correction as a term. Each change is saved
// before it answers, then mirrored into the user dictionary and followed by
// "tiloma-memory-changed", both after the store is released.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "events/event_sink.h"
#include "json/codec.h"
#include "memory/store.h"
#include "services/app_services.h"
#include "utils/result.h"

namespace commands::tiloma_memory {

// One edit; an absent member leaves its field alone.
struct MemoryPatch {
    std::optional<std::string> text;    // trimmed; ignored when blank
    std::optional<std::string> note;    // stored as given; blank removes the note
    std::optional<std::string> status;  // "approved", "pending" or "rejected"
    std::optional<std::string> kind;    // one of the five kinds
};

// The items that are not tombstones, of that kind ("all" or none: every
// kind) and matching the query (trimmed, lower-cased; blank: none) in their
// text, note or an alias; newest updatedAt first, equal times in store order.
utils::Result<std::vector<MemoryItem>> tiloma_memory_list(const std::optional<std::string>& kind,
                                                          const std::optional<std::string>& query);

// Appends an approved item written by hand. Fails with "bad kind {kind}",
// "empty" (blank text) or the save's error; a term is mirrored into the
// dictionary (a failure there is only logged).
utils::Result<MemoryItem> tiloma_memory_add(config::AppServices& services, events::EventSink& events,
                                            const std::string& kind, const std::string& text,
                                            const std::optional<std::string>& note);

// Applies the patch to the first item of that id (tombstones included) and
// moves its updatedAt, even for an empty patch. Fails with "bad status …"
// (checked first), "bad kind …", "not found" or the save's error.
utils::Result<MemoryItem> tiloma_memory_update(config::AppServices& services, events::EventSink& events,
                                               const std::string& id, const MemoryPatch& patch);

// Tombstones the item when it has been in the cloud, else removes it; an
// unknown id changes nothing and still sends the event. Fails with the
// save's error.
utils::Result<void> tiloma_memory_delete(config::AppServices& services, events::EventSink& events,
                                         const std::string& id);

// Learns wrong → right with the frontmost application as its source: none
// when ignored, else the term's status.
utils::Result<std::optional<std::string>> tiloma_learn_term(config::AppServices& services, events::EventSink& events,
                                                            const std::string& wrong, const std::string& right);

}  // namespace commands::tiloma_memory

template <>
struct json::Record<commands::tiloma_memory::MemoryPatch> {
    using T = commands::tiloma_memory::MemoryPatch;
    static constexpr std::string_view expecting = "struct MemoryPatch";
    static constexpr auto fields = std::tuple{
        json::field("text", &T::text).or_default(),
        json::field("note", &T::note).or_default(),
        json::field("status", &T::status).or_default(),
        json::field("kind", &T::kind).or_default(),
    };
};
