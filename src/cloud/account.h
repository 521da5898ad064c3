#pragma once
// The signed-in account as the pages see it, its refresh from /v1/me, and
// the cloud language model's credentials.

#include <optional>
#include <string>
#include <tuple>

#include "json/codec.h"
#include "llm/cloud_credentials.h"
#include "utils/result.h"

namespace commands::tiloma_cloud {

struct AuthStatus {
    bool logged_in = false;
    std::string email;              // empty when signed out
    std::optional<json::Value> me;  // the last /v1/me answer; null before the first
    std::string api_base;
};

// The /v1/me answer, also kept as ME; fails with the request's text, ME
// then unchanged (except after a 401, which signs out).
utils::Result<json::Value> refresh_me();

// The session, ME and the API base as they stand now.
AuthStatus status();

// The cloud API base followed by "/v1/llm" and the session's token (none
// while signed out, or while the base is plain http off this machine).
std::optional<::llm::CloudCredentials> cloud_credentials();

// Setup step: makes cloud_credentials the language-model client's supplier
// (once per process).
void install_cloud_credentials();

}  // namespace commands::tiloma_cloud

template <>
struct json::Record<commands::tiloma_cloud::AuthStatus> {
    using T = commands::tiloma_cloud::AuthStatus;
    static constexpr std::string_view expecting = "struct AuthStatus";
    static constexpr bool positional = false;
    static constexpr auto fields = std::tuple{
        json::field("loggedIn", &T::logged_in),
        json::field("email", &T::email),
        json::field("me", &T::me),
        json::field("apiBase", &T::api_base),
    };
};
