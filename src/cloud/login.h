#pragma once
// Signing in: the completion shared by the e-mail code and the browser,
// the browser's login URL with its one pending state id (LOGIN_STATE), the
// tiloma://auth link that brings the token back, and the cloud language
// model made the default of an incomplete choice.

#include <functional>
#include <string>
#include <string_view>

#include "cloud/account.h"
#include "events/event_sink.h"
#include "json/value.h"
#include "platform/window.h"
#include "services/app_services.h"
#include "utils/result.h"

namespace commands::tiloma_cloud {

inline constexpr std::string_view kAuthError = "tiloma-auth-error";
inline constexpr std::string_view kConfigUpdated = "tiloma-config-updated";
inline constexpr std::string_view kExpiredLink = "登录链接已失效，请在 App 里重新点「浏览器登录」";
inline constexpr std::string_view kLocalWebBase = "http://localhost:4321";
// The cloud's row of the provider catalogue and the one model it lists.
inline constexpr std::string_view kCloudProvider = "tiloma";
inline constexpr std::string_view kCloudModel = "tiloma-default";

// TILOMA_WEB_BASE when not blank (trimmed, without trailing "/"); else the
// local site for an API base on this machine ("localhost" or "127.0.0.1" in
// it); else the built-in public site.
std::string web_base();

// The browser's login URL with a new state id, which replaces any pending one.
std::string desktop_login_url();

// Stores the session, refreshes the account (an e-mail address it names
// fills an empty one), makes the cloud the default language model of an
// incomplete choice, sends "tiloma-auth-changed" true and gives the status.
// Fails with the store's error, or with the refresh's text when the server
// rejects the new token (the sign-in failed: nothing else changes then).
// Blocks for the refresh; off the main thread.
utils::Result<AuthStatus> finish_login(config::AppServices& services, events::EventSink& events,
                                       const std::string& token, const json::Value& user);

// Sets the choice to "tiloma" / "tiloma-default" when its provider or model
// is empty, writes config.json and sends "tiloma-config-updated"; a choice
// that is complete is left alone, nothing written or sent.
void make_cloud_default_provider(config::AppServices& services, events::EventSink& events);

// What a sign-in link works with; every member outlives the completions.
struct DeepLinkTarget {
    config::AppServices& services;
    events::EventSink& events;
    platform::Windows* windows;  // "main" is shown; null: none
    // Runs the completion off the caller's thread.
    std::function<void(std::function<void()>)> spawn;
};

// One link the system handed over: a tiloma://auth link whose state is the
// pending one completes the sign-in in the background; any other sign-in
// link is refused with "tiloma-auth-error"; every other URL is ignored.
// Returns at once. Neither the link nor its token is logged.
void handle_deep_link(const DeepLinkTarget& app, std::string_view link);

namespace detail {
// Forgets the pending state (tests).
void reset_login_state();
}  // namespace detail

}  // namespace commands::tiloma_cloud
