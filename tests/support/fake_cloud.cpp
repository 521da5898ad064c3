/*
 * Answers HTTP requests as the cloud API would, from state held in memory. A request enters
 * through answer(), which uses a scripted reply queued for its path or else passes it to
 * endpoint(), where an e-mailed code is exchanged for a token and the token opens the account and
 * memory routes. The test's calls and the server's threads share this state under one mutex. It is
 * not recursive, so helpers that run with it held do not lock it again.
 */
#include "support/fake_cloud.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>

namespace test_support {

namespace {

using Json = nlohmann::json;

// Without a query find gives npos and substr keeps the whole target, so "/v1/me?x=1" and "/v1/me"
// both give "/v1/me".
std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

HttpResponse json_answer(int status, const Json& body) {
    HttpResponse response;
    response.status = status;
    response.reason = status == 200 ? "OK" : "Status";
    response.headers.emplace_back("Content-Type", "application/json");
    response.body = body.dump();
    return response;
}

HttpResponse error_answer(int status, std::string_view code) { return json_answer(status, {{"error", code}}); }

// The request's JSON body, or null when it has none or it does not parse.
Json body_of(const HttpRequest& request) { return Json::parse(request.body, nullptr, false); }

std::string text_member(const Json& body, const char* key) {
    // The contains test has to come before the indexing, since operator[] on a const Json must not
    // be given a missing key. A body that did not parse is no object and so reads as empty text
    // too.
    if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return {};
    return body[key].get<std::string>();
}

}  // namespace

FakeCloud::FakeCloud() : server_([this](const HttpRequest& request) { return answer(request); }, 1000) {}

std::string FakeCloud::base() const { return server_.url(""); }

// Skips the code exchange. Two calls for the same user give two different tokens, and both are
// accepted.
std::string FakeCloud::add_account(const std::string& email, const std::string& user_id) {
    const std::lock_guard lock(mutex_);
    return issue_token({email, user_id});
}

bool FakeCloud::accepts(const std::string& token) const {
    const std::lock_guard lock(mutex_);
    return tokens_.contains(token);
}

void FakeCloud::script(const std::string& path, CloudReply reply, int times) {
    const std::lock_guard lock(mutex_);
    // Replies to one path queue up: one with times 2 and then one with times 1 answer two requests
    // and the third. A reply with times 0 stays in front, so those behind it are not reached.
    scripts_[path].push_back({std::move(reply), times});
}

void FakeCloud::clear_scripts() {
    const std::lock_guard lock(mutex_);
    scripts_.clear();
}

std::vector<HttpRequest> FakeCloud::requests(std::string_view path) const {
    std::vector<HttpRequest> found;
    for (HttpRequest& request : server_.requests()) {
        if (path.empty() || path_of(request.path) == path) found.push_back(std::move(request));
    }
    return found;
}

// Verifying a code erases it, so this is empty after a successful sign-in as well as for an
// address that never asked.
std::optional<std::string> FakeCloud::code_for(const std::string& email) const {
    const std::lock_guard lock(mutex_);
    const auto found = codes_.find(email);
    if (found == codes_.end()) return std::nullopt;
    return found->second;
}

void FakeCloud::put_items(const std::string& items) {
    const std::lock_guard lock(mutex_);
    upsert_items(items);
}

std::string FakeCloud::memory_items() const {
    const std::lock_guard lock(mutex_);
    return memory_items_;
}

void FakeCloud::set_pull_cursor(std::optional<std::string> cursor) {
    const std::lock_guard lock(mutex_);
    cursor_scripted_ = true;
    pull_cursor_ = std::move(cursor);
}

// A known id is replaced in place and keeps its position; an item without an id is appended each
// time. Stored items are searched anew for each pushed one, so of two with the same id in one push
// the later stays.
void FakeCloud::upsert_items(const std::string& items) {
    Json stored = Json::parse(memory_items_);
    for (const Json& item : Json::parse(items)) {
        const auto same = std::find_if(stored.begin(), stored.end(), [&](const Json& held) {
            return item.is_object() && item.contains("id") && held.is_object() && held.contains("id") &&
                   held["id"] == item["id"];
        });
        if (same != stored.end()) {
            *same = item;
        } else {
            stored.push_back(item);
        }
    }
    memory_items_ = stored.dump();
}

std::string FakeCloud::pull_answer(std::string_view target) const {
    const std::size_t at = target.find("since=");
    // stoull stops at the first character that is not a digit, so "since=5&limit=2" gives 5.
    const std::uint64_t since = at == std::string_view::npos ? 0 : std::stoull(std::string(target.substr(at + 6)));
    const Json stored = Json::parse(memory_items_);
    Json items = Json::array();
    std::uint64_t newest = 0;
    for (const Json& item : stored) {
        // A negative, fractional or textual time counts as untimed: the item goes out on each pull
        // and does not move the cursor.
        const bool timed = item.is_object() && item.contains("updatedAt") && item["updatedAt"].is_number_unsigned();
        const std::uint64_t updated = timed ? item["updatedAt"].get<std::uint64_t>() : 0;
        // Taken over the whole store, not just the items sent. With items timed 3 and 7, since=7
        // gives an empty list and the cursor 7 again.
        newest = std::max(newest, updated);
        if (!timed || updated > since) items.push_back(item);
    }
    // Joined as text, so a scripted cursor goes out exactly as given, even if it is not valid
    // JSON.
    std::string answer = R"({"items":)" + items.dump();
    if (!cursor_scripted_) {
        answer += R"(,"cursor":)" + std::to_string(newest);
    } else if (pull_cursor_) {
        answer += R"(,"cursor":)" + *pull_cursor_;
    }
    return answer + "}";
}

// Call with mutex_ held. The counter keeps tokens distinct: the first one, for user "abc", is
// "tok-1-abc".
std::string FakeCloud::issue_token(const Account& account) {
    const std::string token = "tok-" + std::to_string(++issued_) + "-" + account.user_id;
    tokens_[token] = account;
    return token;
}

std::optional<CloudReply> FakeCloud::scripted(const std::string& path) {
    const std::lock_guard lock(mutex_);
    const auto found = scripts_.find(path);
    if (found == scripts_.end() || found->second.empty()) return std::nullopt;
    Script& next = found->second.front();
    // Copied before the count goes down, because pop_front destroys the entry that next refers to.
    // A count of 0 is not lowered, which keeps such a reply in place.
    CloudReply reply = next.reply;
    if (next.left > 0 && --next.left == 0) found->second.pop_front();
    return reply;
}

// Locks mutex_ itself, so endpoint() must call it before taking the lock. The account comes back
// as a copy and outlasts a logout on another thread.
std::optional<FakeCloud::Account> FakeCloud::bearer_account(const HttpRequest& request) const {
    const std::string* authorization = request.header("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (authorization == nullptr || !authorization->starts_with(kBearer)) return std::nullopt;
    const std::lock_guard lock(mutex_);
    const auto found = tokens_.find(authorization->substr(kBearer.size()));
    if (found == tokens_.end()) return std::nullopt;
    return found->second;
}

HttpResponse FakeCloud::answer(const HttpRequest& request) {
    const std::string path = path_of(request.path);
    // Looked up by path alone, whatever the method and ahead of the token check, so a scripted
    // path also answers requests without a token.
    std::optional<CloudReply> reply = scripted(path);
    if (!reply) return endpoint(request, path);
    // scripted() has released mutex_ by now, so the hook may call methods that lock it, such as
    // add_account or script.
    if (reply->on_request) reply->on_request();
    HttpResponse response;
    response.status = reply->status;
    response.reason = "Scripted";
    if (!reply->content_type.empty()) response.headers.emplace_back("Content-Type", reply->content_type);
    for (auto& header : reply->headers) response.headers.push_back(std::move(header));
    response.body = std::move(reply->body);
    response.send_limit = reply->cut_after;
    response.stall = reply->stall;
    return response;
}

HttpResponse FakeCloud::endpoint(const HttpRequest& request, const std::string& path) {
    const Json body = body_of(request);
    if (request.method == "POST" && path == "/v1/auth/email/start") {
        const std::string email = text_member(body, "email");
        if (email.find('@') == std::string::npos) return error_answer(400, "invalid_email");
        const std::lock_guard lock(mutex_);
        // Six digits from 100000 to 999999: after three tokens, 3 * 7919 = 23757 gives 123757. The
        // code depends on issued_ alone, so two starts with no token issued between them give the
        // same one.
        const std::string code = std::to_string(100000 + issued_ * 7919 % 900000);
        codes_[email] = code;
        return json_answer(200, {{"ok", true}, {"devCode", code}});
    }
    if (request.method == "POST" && path == "/v1/auth/email/verify") {
        const std::string email = text_member(body, "email");
        const std::lock_guard lock(mutex_);
        const auto code = codes_.find(email);
        if (code == codes_.end() || code->second != text_member(body, "code")) return error_answer(401, "invalid_code");
        // A code works once; a wrong attempt returns above and leaves it in place for another try.
        codes_.erase(code);
        // Built before issue_token raises issued_, so the numbers agree: a first sign-in gives
        // user "u-1" and token "tok-1-u-1". Signing in again with the same address makes a new
        // user id.
        const Account account{email, "u-" + std::to_string(issued_ + 1)};
        const std::string token = issue_token(account);
        return json_answer(200, {{"token", token}, {"user", {{"id", account.user_id}, {"email", account.email}}}});
    }
    if (path == "/v1/telemetry/corrections" && request.method == "POST") {
        if (request.header("X-Tiloma-Install") == nullptr) return error_answer(400, "missing_install");
        const Json events = body.is_object() && body.contains("events") ? body["events"] : Json::array();
        // The events are only counted; a value that is not an array counts as 0.
        return json_answer(200, {{"accepted", events.is_array() ? events.size() : 0}});
    }

    const std::optional<Account> account = bearer_account(request);
    const bool known = (request.method == "GET" && (path == "/v1/me" || path == "/v1/memory/items")) ||
                       (request.method == "POST" && (path == "/v1/auth/logout" || path == "/v1/memory/items/batch"));
    // The route is judged before the token, so an unknown path gives 404 even without a token, and
    // 401 is kept for known routes.
    if (!known) return error_answer(404, "not_found");
    if (!account) return error_answer(401, "unauthorized");
    if (path == "/v1/me") {
        return json_answer(200, {{"user", {{"id", account->user_id}, {"email", account->email}}}, {"plan", "free"}});
    }
    if (path == "/v1/auth/logout") {
        const std::lock_guard lock(mutex_);
        // bearer_account has matched this header already, so the pointer is not null; 7 is the
        // length of "Bearer ".
        tokens_.erase(request.header("Authorization")->substr(7));
        return json_answer(200, {{"ok", true}});
    }
    // Only the two memory routes get this far, and both use helpers that need the lock held.
    const std::lock_guard lock(mutex_);
    if (path == "/v1/memory/items/batch") {
        if (!body.is_object() || !body.contains("items") || !body["items"].is_array()) return error_answer(400, "bad_items");
        upsert_items(body["items"].dump());
        return json_answer(200, {{"ok", true}});
    }
    // json_answer supplies the status and the content type; its body is then replaced by the
    // joined text.
    HttpResponse pulled = json_answer(200, Json::object());
    pulled.body = pull_answer(request.path);
    return pulled;
}

}  // namespace test_support
