/*
 * Carries out the cloud API's requests and turns their answers into JSON or a text for the user. A
 * signed-in request runs through authed: it loads the session, sends through a new Client, handles
 * a 401, then hands the answer to json_body or api_error. The bearer check comes before any
 * network work, so a refused address is never contacted. The time-out is the one value shared
 * between threads here, and each Client copies it when it is made.
 */
#include "cloud/client.h"

#include <atomic>
#include <charconv>

#include <fmt/format.h>

#include "app_context/app_config.h"
#include "cloud/session.h"
#include "cloud_settings/settings.h"
#include "encoding/encoding.h"
#include "http/curl_support.h"
#include "http/media_type.h"
#include "json/write.h"
#include "logging/logging.h"
#include "utils/text.h"

namespace commands::tiloma_cloud {

namespace {

constexpr std::size_t kMessageChars = 200;

// Atomic because any thread may set or read it. A Client already made keeps its old time-out.
std::atomic<std::chrono::milliseconds::rep> TIMEOUT_MS{ClientSettings{}.timeout.count()};

// 127.0.0.0/8 in dotted decimal.
bool is_loopback_ipv4(std::string_view host) {
    int parts = 0;
    int first = -1;
    while (parts < 4) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(host.data(), host.data() + host.size(), value);
        if (error != std::errc() || end == host.data() || value > 255) return false;
        if (first < 0) first = static_cast<int>(value);
        host.remove_prefix(static_cast<std::size_t>(end - host.data()));
        ++parts;
        if (parts < 4 && !host.starts_with('.')) return false;
        if (parts < 4) host.remove_prefix(1);
    }
    return host.empty() && first == 127;
}

// Compares the whole host, so "localhost.example" is not this machine. An empty host fails as
// well.
bool is_loopback_host(std::string_view host) {
    const std::string lower = utils::to_lower_ascii(host);
    return lower == "localhost" || lower == "[::1]" || is_loopback_ipv4(lower);
}

// The host of an http URL, without user info and port; empty when there is none.
std::string_view http_host(std::string_view after_scheme) {
    // A backslash ends the authority just as "/" does.
    std::string_view authority = after_scheme.substr(0, after_scheme.find_first_of("/?#\\"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // The colons inside an IPv6 address must not be taken for a port, so "[::1]:8080" yields
    // "[::1]". Without a closing bracket, npos + 1 wraps to 0 and the host is empty, which the
    // caller refuses.
    if (authority.starts_with('[')) return authority.substr(0, authority.find(']') + 1);
    return authority.substr(0, authority.find(':'));
}

}  // namespace

void set_client_settings(ClientSettings settings) { TIMEOUT_MS.store(settings.timeout.count()); }

ClientSettings client_settings() { return {std::chrono::milliseconds(TIMEOUT_MS.load())}; }

utils::Result<void> check_bearer_target(std::string_view url) {
    const std::size_t colon = url.find(':');
    // Only the scheme http, in any letter case, is examined further; a URL with another scheme or
    // none passes.
    if (colon == std::string_view::npos || utils::to_lower_ascii(url.substr(0, colon)) != "http") return {};
    // Any number of slashes of either kind is skipped, so an unusual spelling such as "http:/host"
    // still has its host checked.
    std::string_view rest = url.substr(colon + 1);
    while (rest.starts_with('/') || rest.starts_with('\\')) rest.remove_prefix(1);
    const std::string_view host = http_host(rest);
    if (is_loopback_host(host)) return {};
    return utils::fail(fmt::format("tiloma Cloud 地址不安全：登录凭据不会通过未加密的 http 发往 {}，请改用 https 地址",
                                   host));
}

utils::Result<http::Response> Client::send(const CloudRequest& request) const {
    if (request.bearer) {
        if (auto allowed = check_bearer_target(request.url); !allowed) return std::move(allowed).take_error();
    }
    http::Request sent;
    sent.method = request.method;
    sent.url = request.url;
    sent.headers.push_back({"User-Agent", std::string(kUserAgentPrefix) + std::string(app_context::version())});
    if (request.bearer) sent.headers.push_back({"Authorization", "Bearer " + *request.bearer});
    if (request.body) {
        sent.headers.push_back({"Content-Type", "application/json"});
        sent.body = json::write_compact(*request.body);
    }
    for (const http::Header& header : request.headers) sent.headers.push_back(header);
    sent.timeout = settings_.timeout;
    sent.follow_redirects = true;
    auto response = http::send(sent);
    if (!response) return utils::fail(std::string(kConnectFailed) + response.error());
    return response;
}

utils::Result<Client> client() {
    if (const CURLcode code = http::global_init(); code != CURLE_OK) return utils::fail(http::libcurl().easy_strerror(code));
    return Client(client_settings());
}

utils::Result<json::Value> json_body(const http::Response& response) {
    // A body that broke off is reported before parsing, so its cause is not hidden behind a JSON
    // error.
    if (response.body_error) return utils::fail("error reading response body: " + *response.body_error);
    auto value = json::parse(response.body);
    if (!value) return utils::fail("error decoding response body: " + value.error());
    return value;
}

std::string api_error(const http::Response& response) {
    std::string text;
    // A body that could not be read leaves text empty; the status alone then decides the message.
    if (!response.body_error) {
        encoding::Encoding charset = encoding::Encoding::utf8;
        if (response.content_type) {
            if (auto label = http::charset_parameter(*response.content_type)) {
                charset = encoding::for_label(*label).value_or(encoding::Encoding::utf8);
            }
        }
        text = encoding::decode(response.body, charset);
    }
    std::string message;
    // Kept apart from message because an empty string "error" is still the server's answer and
    // must not be replaced by the raw body.
    bool from_json = false;
    if (auto parsed = json::parse(text)) {
        const json::Value* error = json::find_member(*parsed, "error");
        from_json = error != nullptr && error->is_string();
        if (from_json) message = error->as_string();
    }
    if (!from_json) message = std::string(utils::first_chars(text, kMessageChars));

    // finish_login compares against this exact text to recognise a rejected token, so no other
    // failure may return it.
    if (response.status == 401) return std::string(kSessionExpired);
    // Tested before 429, so a 429 whose message is "quota_exceeded" gives the allowance text, not
    // the rate text.
    if (response.status == 402 || message == "quota_exceeded") return std::string(kQuotaExceeded);
    if (response.status == 429) return std::string(kTooManyRequests);
    return fmt::format("服务器返回 {}：{}", response.status, message);
}

void on_unauthorized(std::string_view rejected_token) {
    const auto log = logging::logger(kLogTarget);
    // If the user signed in again while the request was out, the 401 belongs to the old token. ME
    // and the pages must then stay as they are.
    if (!drop_session_holding(rejected_token)) {
        log->info("[tiloma] an earlier session was rejected by the server; the newer session stays");
        return;
    }
    log->warn("[tiloma] session rejected by server, signing out locally");
    set_me(std::nullopt);
    if (auto app = tiloma_settings::app(); app && app->events) (void)app->events->emit(kAuthChanged, json::Value(false));
}

namespace {

utils::Result<json::Value> authed(std::string method, std::string_view path, std::optional<json::Value> body) {
    // One copy of the session serves the whole call, so the token passed to on_unauthorized is the
    // one that was sent, even if another has been stored since.
    const std::optional<Session> session = load_session();
    if (!session) return utils::fail(std::string(kNotSignedIn));
    auto built = client();
    if (!built) return std::move(built).take_error();
    CloudRequest request{std::move(method), tiloma_settings::api_base() + std::string(path), {}, std::move(body),
                         session->token};
    auto response = built->send(request);
    if (!response) return std::move(response).take_error();
    if (response->status == 401) on_unauthorized(session->token);
    if (response->success()) return json_body(*response);
    return utils::fail(api_error(*response));
}

}  // namespace

utils::Result<json::Value> authed_get(std::string_view path) { return authed("GET", path, std::nullopt); }

utils::Result<json::Value> authed_post(std::string_view path, const json::Value& body) {
    return authed("POST", path, body);
}

}  // namespace commands::tiloma_cloud
