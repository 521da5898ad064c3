/*
 * Signs the user in with a mailed code, reports and refreshes the account, and signs out. Start
 * and verify send their requests without a session, and verify passes the received token to
 * finish_login. Logout tells the server first, then drops the session and last undoes a model
 * choice that depends on it. A request can fail without a response or with a failure status, and
 * both are checked separately.
 */
#include "commands/tiloma_cloud.h"

#include "cloud/client.h"
#include "cloud/session.h"
#include "cloud_settings/settings.h"
#include "services/settings_edit.h"
#include "utils/text.h"

namespace commands::tiloma_cloud {

namespace {

// Clears a choice of the cloud provider; whether it did.
utils::Result<bool> clear_cloud_choice(config::AppServices& services) {
    // The guard ends with this function, so the settings are no longer locked when tiloma_logout
    // goes on to persist_config.
    auto settings = services.settings->lock("config");
    if (!settings) return std::move(settings).take_error();
    config::GlobalLlmConfig& choice = (**settings).global_model_config.llm;
    // Another provider's choice stays as it is, and false tells the caller that nothing needs
    // writing.
    if (choice.provider_id != kCloudProvider) return false;
    choice.provider_id.clear();
    choice.model.clear();
    return true;
}

// A sign-in request, which carries no token.
utils::Result<http::Response> post_unsigned(std::string_view path, json::Value body) {
    auto built = client();
    if (!built) return std::move(built).take_error();
    return built->send({"POST", tiloma_settings::api_base() + std::string(path), {}, std::move(body), std::nullopt});
}

}  // namespace

utils::Result<json::Value> tiloma_auth_start(const std::string& email) {
    // A view into email, which outlives the call. For example, " a@b " is sent as "a@b"; beyond
    // the "@" the server judges the address.
    const std::string_view address = utils::trim_whitespace(email);
    if (address.empty() || address.find('@') == std::string_view::npos) return utils::fail(std::string(kBadEmail));
    auto response = post_unsigned("/v1/auth/email/start", json::Object{{"email", json::Value(address), {}}});
    if (!response) return std::move(response).take_error();
    if (!response->success()) return utils::fail(api_error(*response));
    return json_body(*response);
}

utils::Result<AuthStatus> tiloma_auth_verify(config::AppServices& services, events::EventSink& events,
                                             const std::string& email, const std::string& code) {
    auto response = post_unsigned("/v1/auth/email/verify",
                                  json::Object{{"code", json::Value(utils::trim_whitespace(code)), {}},
                                               {"email", json::Value(utils::trim_whitespace(email)), {}}});
    if (!response) return std::move(response).take_error();
    if (!response->success()) {
        // Used for statuses other than 400 and 401: a 500 answers with this text, a 401 with
        // kBadCode.
        std::string text = api_error(*response);
        if (response->status == 400 || response->status == 401) return utils::fail(std::string(kBadCode));
        return utils::fail(std::move(text));
    }
    auto answer = json_body(*response);
    if (!answer) return std::move(answer).take_error();
    const json::Value* token = json::find_member(*answer, "token");
    if (token == nullptr || !token->is_string()) return utils::fail(std::string(kNoToken));
    // Unlike the token, the user is optional; without it finish_login gets null.
    const json::Value* user = json::find_member(*answer, "user");
    return finish_login(services, events, token->as_string(), user != nullptr ? *user : json::Value(nullptr));
}

std::string tiloma_desktop_login_url() { return desktop_login_url(); }

AuthStatus tiloma_auth_status() { return status(); }

utils::Result<AuthStatus> tiloma_me() {
    if (load_session()) {
        if (auto refreshed = refresh_me(); !refreshed) return std::move(refreshed).take_error();
    }
    return status();
}

utils::Result<void> tiloma_logout(config::AppServices& services, events::EventSink& events) {
    // Must come before the session is deleted, as the request is made on its behalf. Its result is
    // dropped, so signing out also works when the server cannot be reached.
    if (load_session()) (void)authed_post("/v1/auth/logout", json::Value(json::Object{}));
    if (auto stored = store_session(std::nullopt); !stored) return stored;
    set_me(std::nullopt);

    // Keeps a later settings error until the end instead of returning at once, so that
    // kAuthChanged is still sent. It stays a success when there was no cloud choice to clear.
    utils::Result<void> saved;
    auto cleared = clear_cloud_choice(services);
    if (!cleared) {
        saved = std::move(cleared).take_error();
    } else if (*cleared) {
        saved = config::persist_config(services);
        // Sent only after the file was written; a failed write is returned without this event.
        if (saved) (void)events.emit(kConfigUpdated, json::Value(nullptr));
    }
    // Signed out whatever became of config.json: the pages must hear it.
    (void)events.emit(kAuthChanged, json::Value(false));
    return saved;
}

utils::Result<SyncSummary> tiloma_sync_now(config::AppServices& services, events::EventSink& events) {
    return sync_memory(services, events);
}

}  // namespace commands::tiloma_cloud
