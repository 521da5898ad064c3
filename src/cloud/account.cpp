/*
 * Combines the stored session, ME and the API base into the status for the pages and the
 * credentials for the language-model client, reading them anew on each call.
 */
#include "cloud/account.h"

#include "cloud/client.h"
#include "cloud/session.h"
#include "cloud_settings/settings.h"
#include "logging/logging.h"

namespace commands::tiloma_cloud {

utils::Result<json::Value> refresh_me() {
    auto account = authed_get("/v1/me");
    if (!account) return account;
    set_me(*account);
    return account;
}

AuthStatus status() {
    const std::optional<Session> session = load_session();
    return {session.has_value(), session ? session->email : std::string(), me(), tiloma_settings::api_base()};
}

std::optional<::llm::CloudCredentials> cloud_credentials() {
    ::llm::CloudCredentials credentials{tiloma_settings::api_base() + "/v1/llm", std::nullopt};
    if (std::optional<Session> session = load_session()) {
        // A refused base leaves the token empty but still returns the credentials, so the caller
        // gets an address without a token and the refusal shows only in the log.
        if (auto allowed = check_bearer_target(credentials.base_url); allowed) {
            credentials.token = std::move(session->token);
        } else {
            logging::logger(kLogTarget)->warn("[tiloma] cloud language model used signed out: {}", allowed.error());
        }
    }
    return credentials;
}

void install_cloud_credentials() { (void)::llm::CLOUD_CREDENTIALS.set(cloud_credentials); }

}  // namespace commands::tiloma_cloud
