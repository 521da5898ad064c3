/*
 * Signs the user in, either directly through finish_login or by way of the browser. For the
 * browser, desktop_login_url stores a new state and puts it in the address; the link that comes
 * back must carry the same state and a token. handle_deep_link then starts a job that ends in
 * finish_login, which stores the session, checks it with the server and tells the pages.
 * LOGIN_STATE is shared between these calls and is accessed only under its mutex.
 */
#include "cloud/login.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "cloud/client.h"
#include "cloud/session.h"
#include "cloud_settings/settings.h"
#include "llm/config/catalogue.h"
#include "logging/logging.h"
#include "services/settings_edit.h"
#include "url/url.h"
#include "utils/text.h"

namespace commands::tiloma_cloud {

namespace {


struct PendingLogin {
    std::mutex mutex;
    std::optional<std::string> state;
};
PendingLogin LOGIN_STATE;

// Reads and clears under one lock, so a state can be matched once; of two links arriving together,
// only one gets it.
std::optional<std::string> take_login_state() {
    const std::lock_guard lock(LOGIN_STATE.mutex);
    return std::exchange(LOGIN_STATE.state, std::nullopt);
}

std::string_view strip_trailing_slashes(std::string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return text;
}

// The member's text; empty when it is missing or no string.
std::string member_text(const json::Value& value, std::string_view key) {
    const json::Value* member = json::find_member(value, key);
    return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

// The link's host and path with the "/" at both ends removed.
std::string_view link_target(const url::Url& link, std::string& joined) {
    // The returned view points into joined, which is why the caller owns that string and must keep
    // it alive. Host "auth" with path "/" gives "auth", as does no host with path "/auth".
    joined = link.host.value_or("") + link.path;
    std::string_view target = joined;
    while (target.starts_with('/')) target.remove_prefix(1);
    return strip_trailing_slashes(target);
}

// The browser's completion: "main" to the front, then the sign-in.
void complete_browser_login(const DeepLinkTarget& app, const std::string& token) {
    if (app.windows != nullptr) {
        if (const auto main = app.windows->find("main")) {
            (void)main->show();
            (void)main->set_focus();
        }
    }
    // The browser link brings no user object, so null is passed and the email has to come from
    // /v1/me.
    auto finished = finish_login(app.services, app.events, token, json::Value(nullptr));
    if (!finished) (void)app.events.emit(kAuthError, json::Value(finished.error()));
}

}  // namespace

std::string web_base() {
    const char* variable = std::getenv("TILOMA_WEB_BASE");
    // A variable that is blank or not valid UTF-8 counts as unset.
    if (variable != nullptr && utils::is_valid_utf8(variable)) {
        const std::string_view trimmed = utils::trim_whitespace(variable);
        if (!trimmed.empty()) return std::string(strip_trailing_slashes(trimmed));
    }
    const std::string api = tiloma_settings::api_base();
    if (api.find("localhost") != std::string::npos || api.find("127.0.0.1") != std::string::npos) {
        return std::string(kLocalWebBase);
    }
    return std::string(llm::config::default_cloud_web_base());
}

std::string desktop_login_url() {
    std::string state = tiloma_settings::new_id();
    {
        const std::lock_guard lock(LOGIN_STATE.mutex);
        // Replaces any earlier state, so only the newest login address can be completed.
        LOGIN_STATE.state = state;
    }
    return web_base() + "/login?desktop=1&state=" + state;
}

utils::Result<AuthStatus> finish_login(config::AppServices& services, events::EventSink& events,
                                       const std::string& token, const json::Value& user) {
    const Session session{token, member_text(user, "email"), member_text(user, "id")};
    // Must come before refresh_me, which reads the token from the stored session. Other refresh
    // failures, such as no connection, leave the user signed in.
    if (auto stored = store_session(session); !stored) return std::move(stored).take_error();
    // Only a rejection of the new token fails the sign-in; the session is
    // gone again then, and nothing else may claim a sign-in.
    if (auto refreshed = refresh_me(); !refreshed && refreshed.error() == kSessionExpired) {
        return std::move(refreshed).take_error();
    }
    // Needs the ME that refresh_me has just set, so it cannot move above it.
    fill_session_email_from_me();
    make_cloud_default_provider(services, events);
    (void)events.emit(kAuthChanged, json::Value(true));
    logging::logger(kLogTarget)->info("[tiloma] signed in");
    return status();
}

void make_cloud_default_provider(config::AppServices& services, events::EventSink& events) {
    const auto log = logging::logger(kLogTarget);
    {
        auto settings = services.settings->lock("config");
        if (!settings) {
            log->warn("[tiloma] could not save config: {}", settings.error());
            return;
        }
        config::GlobalLlmConfig& choice = (**settings).global_model_config.llm;
        // Only a complete choice is kept. A provider without a model, or a model without a
        // provider, is replaced as a pair.
        if (!choice.provider_id.empty() && !choice.model.empty()) return;
        choice.provider_id = kCloudProvider;
        choice.model = kCloudModel;
    }
    // The settings lock has been released by the end of the block above. A failed save is only
    // logged: the choice holds in memory, so the pages are still told.
    if (auto saved = config::persist_config(services); !saved) {
        log->warn("[tiloma] could not save config: {}", saved.error());
    }
    (void)events.emit(kConfigUpdated, json::Value(nullptr));
    log->info("[tiloma] tiloma Cloud set as default LLM provider");
}

void handle_deep_link(const DeepLinkTarget& app, std::string_view link) {
    const std::optional<url::Url> parsed = url::parse(link);
    std::string joined;
    if (!parsed || parsed->scheme != "tiloma" || link_target(*parsed, joined) != "auth") return;
    std::optional<std::string> token;
    std::optional<std::string> state;
    // When a key is repeated, its last value counts.
    for (auto& [key, value] : url::form_pairs(parsed->query.value_or(""))) {
        if (key == "token") token = std::move(value);
        if (key == "state") state = std::move(value);
    }
    // Taken before the token and state are checked, so every "auth" link uses up the pending
    // login, and opening the same link again reports an expired one.
    const std::optional<std::string> pending = take_login_state();
    if (!token || !state) return;
    if (pending && *pending == *state) {
        // Runs as a separate job because finish_login blocks on the network. The job holds its own
        // copies of app and token, since the references here end with this call.
        app.spawn([app, token = std::move(*token)] { complete_browser_login(app, token); });
        return;
    }
    logging::logger(kLogTarget)->warn("[tiloma] deep link state mismatch, ignoring");
    (void)app.events.emit(kAuthError, json::Value(kExpiredLink));
}

namespace detail {

void reset_login_state() { (void)take_login_state(); }

}  // namespace detail

}  // namespace commands::tiloma_cloud
