#pragma once
// The stored cloud session (tiloma-session.json in the cloud data folder,
// owner-only) and the account record of the last /v1/me answer.
//
// Process-wide caches, each behind its own lock: SESSION (not read yet,
// absent or a session; the file is read by the first load_session) and ME.
// Only fill_session_email_from_me holds both, ME first. Every function may
// be called from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/codec.h"
#include "utils/result.h"

namespace commands::tiloma_cloud {

inline constexpr std::string_view kSessionFile = "tiloma-session.json";

struct Session {
    std::string token;  // the bearer token; never logged
    std::string email = {};
    std::string user_id = {};

    bool operator==(const Session&) const = default;
};

// A copy of the cached session; the first call reads the file. A missing,
// unreadable or invalid file, or an empty token, is no session.
std::optional<Session> load_session();

// With a session: writes the file (compact JSON, owner-only) and caches
// it. With none: deletes the file (a missing one is fine) and caches the
// absence. Fails with the data folder's or the write's error text, the
// cache then unchanged.
utils::Result<void> store_session(const std::optional<Session>& session);

// Signs out locally unless a session with another token is stored: a
// rejection of an older token leaves a newer session alone. Gives false
// when it left one alone.
bool drop_session_holding(std::string_view rejected_token);

// A copy of the last /v1/me answer; none before the first or after a
// sign-out.
std::optional<json::Value> me();
void set_me(std::optional<json::Value> account);

// When ME names the account's e-mail address (its "user" member's string
// "email") and the stored session has none, stores the session again with
// it; a failed store is dropped. Holds ME while it reads and stores the
// session (lock order: ME, then SESSION).
void fill_session_email_from_me();

namespace detail {
// Forgets both caches, as at process start (tests).
void reset();
}  // namespace detail

}  // namespace commands::tiloma_cloud

// Read strictly: token required, email and userId default to empty, null
// for any of them is an error; written with all three keys in this order.
template <>
struct json::Record<commands::tiloma_cloud::Session> {
    using T = commands::tiloma_cloud::Session;
    static constexpr std::string_view expecting = "struct Session";
    static constexpr bool positional = false;
    static constexpr auto fields = std::tuple{
        json::field("token", &T::token),
        json::field("email", &T::email).or_default(),
        json::field("userId", &T::user_id).or_default(),
    };
};
