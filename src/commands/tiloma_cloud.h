#pragma once
// The account commands of the main page: sign-in by e-mail code or in the
// browser, status, refresh and sign-out.

#include <string>

#include "cloud/account.h"
#include "cloud/login.h"
#include "cloud_sync/memory_sync.h"
#include "events/event_sink.h"
#include "json/value.h"
#include "services/app_services.h"
#include "utils/result.h"

namespace commands::tiloma_cloud {

inline constexpr std::string_view kBadEmail = "邮箱格式不对";
inline constexpr std::string_view kBadCode = "验证码不对或已过期";
inline constexpr std::string_view kNoToken = "服务器没有返回 token";

// Asks the server to mail a code to the address (trimmed; it must hold an
// "@", else kBadEmail and nothing is sent) and gives its answer as it is.
// Sends no token.
utils::Result<json::Value> tiloma_auth_start(const std::string& email);

// Exchanges the trimmed address and code for a token and completes the
// sign-in (finish_login). A 400 or 401 is kBadCode, any other failure the
// request's text; an answer without a string "token" is kNoToken. Sends no
// token; a rejected code signs nobody out.
utils::Result<AuthStatus> tiloma_auth_verify(config::AppServices& services, events::EventSink& events,
                                             const std::string& email, const std::string& code);

// Main thread: the browser's login URL (desktop_login_url).
std::string tiloma_desktop_login_url();

// Main thread; no request.
AuthStatus tiloma_auth_status();

// Signed in: refreshes the account first and fails with that request's
// text. Signed out: the status, without a request.
utils::Result<AuthStatus> tiloma_me();

// Tells the server (its answer ignored), deletes the session and empties
// ME; a language-model choice of the cloud provider is cleared and written
// to config.json ("tiloma-config-updated" after it). "tiloma-auth-changed"
// false is sent once the session is gone, also when the write then fails
// (the command's error). Fails before anything changes when the session
// file cannot be resolved.
utils::Result<void> tiloma_logout(config::AppServices& services, events::EventSink& events);

// One memory sync pass (sync_memory); on a worker of the runtime.
utils::Result<SyncSummary> tiloma_sync_now(config::AppServices& services, events::EventSink& events);

}  // namespace commands::tiloma_cloud
