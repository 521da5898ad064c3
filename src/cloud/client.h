#pragma once
// Every request to the cloud service's API: the client (a new libcurl
// handle for every request, nothing shared between two), the two requests
// that carry the session's bearer token, the text of a failed answer, and
// the local sign-out after the server rejects the token.
//
// All of it blocks its thread for the exchange (at most the time-out); run
// it off the main thread. The token is never logged.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "json/value.h"
#include "utils/result.h"

namespace commands::tiloma_cloud {

// The log target of the cloud account's records.
inline constexpr std::string_view kLogTarget = "commands::tiloma_cloud";
inline constexpr std::string_view kUserAgentPrefix = "tiloma-desktop/";
inline constexpr std::string_view kConnectFailed = "连接 tiloma Cloud 失败：";
inline constexpr std::string_view kNotSignedIn = "未登录";
inline constexpr std::string_view kSessionExpired = "登录已失效，请重新登录";
inline constexpr std::string_view kQuotaExceeded = "tiloma Cloud 的额度暂时用完了，请稍后再试";
inline constexpr std::string_view kTooManyRequests = "请求太频繁，请稍后再试";
inline constexpr std::string_view kAuthChanged = "tiloma-auth-changed";

struct ClientSettings {
    // The whole exchange: connecting, sending and the whole answer.
    std::chrono::milliseconds timeout = std::chrono::seconds(20);
};

// The settings of every client made after the call (tests shorten the
// time-out); any thread.
void set_client_settings(ClientSettings settings);
ClientSettings client_settings();

struct CloudRequest {
    std::string method = "GET";  // "GET" or "POST"
    std::string url{};
    // Besides User-Agent, Authorization and Content-Type.
    std::vector<http::Header> headers{};
    // POST: sent as compact JSON with Content-Type application/json.
    std::optional<json::Value> body{};
    // Sent as "Authorization: Bearer <token>".
    std::optional<std::string> bearer{};
};

class Client {
public:
    explicit Client(ClientSettings settings) : settings_(settings) {}

    // One exchange; redirects are followed (http and https only), the bearer
    // only to the address asked for. Fails with the bearer refusal of
    // check_bearer_target, or with kConnectFailed followed by the
    // transport's description when no answer arrived.
    utils::Result<http::Response> send(const CloudRequest& request) const;

private:
    ClientSettings settings_;
};

// A client with the current settings; fails with libcurl's description
// when it cannot be set up.
utils::Result<Client> client();

// Whether a bearer token may be sent to url: it may not over plain http to
// a host other than this machine (localhost, 127.0.0.0/8, [::1]); the
// error says so.
utils::Result<void> check_bearer_target(std::string_view url);

// The signed-in requests: api_base followed by path (which begins with
// "/"). Fail with kNotSignedIn and send nothing without a session; a 401
// signs out through on_unauthorized before the answer is read. A 2xx
// answer is its body as JSON (json_body), any other the text of api_error.
utils::Result<json::Value> authed_get(std::string_view path);
utils::Result<json::Value> authed_post(std::string_view path, const json::Value& body);

// The body of a 2xx answer as JSON; fails with the reading or decoding
// failure's description (an empty body included).
utils::Result<json::Value> json_body(const http::Response& response);

// The text for the user of an answer outside 200..299: the session,
// allowance and rate texts for 401, 402 (or the server's message
// "quota_exceeded") and 429, else "服务器返回 <status>：<message>", the
// message being the body's string "error" or its first 200 characters.
// The body is decoded by the charset of its Content-Type.
std::string api_error(const http::Response& response);

// After a 401 to a request that carried rejected_token: deletes the stored
// session and empties ME, then sends kAuthChanged false through the
// settings' application handle. Does nothing while a session with another
// token is stored (one stored after the request went out).
void on_unauthorized(std::string_view rejected_token);

}  // namespace commands::tiloma_cloud
