#pragma once
// Two-way sync of the memory store with the cloud: one pass pushes the
// items changed since the last push, pulls the cloud's changes since the
// stored cursor, merges them and mirrors taken-over terms into the user
// dictionary.
//
// One pass at a time under SYNC_LOCK (held across the requests; lock order
// SYNC_LOCK, then the session cache and STORE). A pass blocks its thread
// for the whole exchange: run it on a task of its own (every task of the
// runtime gets a worker of its own, so a pass waiting for the lock holds
// up no other task), never on the main thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "events/event_sink.h"
#include "json/codec.h"
#include "services/app_services.h"
#include "utils/result.h"

namespace commands::tiloma_cloud {

inline constexpr std::string_view kPushPath = "/v1/memory/items/batch";
inline constexpr std::string_view kPullPath = "/v1/memory/items?since=";
inline constexpr std::size_t kPushBatch = 200;
inline constexpr std::string_view kSyncSignedOut = "未登录";
inline constexpr std::string_view kSyncOff = "未开启同步";

struct SyncSummary {
    std::uint64_t pushed = 0;  // items sent by this pass's push
    std::uint64_t pulled = 0;  // pulled items taken over (updated or added)
    std::optional<std::string> skipped_reason = std::nullopt;  // why nothing was done; written as null

    bool operator==(const SyncSummary&) const = default;
};

// The pull answer's "cursor": a non-negative integer within 64 bits, or a
// string of an optional "+" and decimal digits within 64 bits; else none.
std::optional<std::uint64_t> cursor_of(const json::Value& response);

// One pass. Skipped (a summary with its reason, nothing read or written)
// when signed out or with memorySyncEnabled off. Fails with a request's or
// a save's text; each accepted push batch is marked synced (and saved)
// before the next is sent, and "lastPushAt" rises only after the last.
// Sends "tiloma-memory-changed" when it pushed or took over anything.
utils::Result<SyncSummary> sync_memory(config::AppServices& services, events::EventSink& events);

}  // namespace commands::tiloma_cloud

template <>
struct json::Record<commands::tiloma_cloud::SyncSummary> {
    using T = commands::tiloma_cloud::SyncSummary;
    static constexpr std::string_view expecting = "struct SyncSummary";
    static constexpr bool positional = false;
    static constexpr auto fields = std::tuple{
        json::field("pushed", &T::pushed),
        json::field("pulled", &T::pulled),
        json::field("skippedReason", &T::skipped_reason),
    };
};
