// The cloud service's API on 127.0.0.1 for the cloud client's tests: the
// endpoints the desktop calls, with accounts, codes and tokens of its own;
// every request recorded; answers scripted per path to make it fail.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_server.h"

namespace test_support {

// A scripted answer in place of the endpoint's own.
struct CloudReply {
    int status = 200;
    std::string body{};  // sent as these bytes
    // Empty: no Content-Type header at all.
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers{};
    // Close the connection after this many body bytes, the whole length declared.
    std::size_t cut_after = std::string::npos;
    bool stall = false;  // no answer; the connection held until the client leaves
    // Run on the server's thread when the request has arrived, before the answer.
    std::function<void()> on_request{};
};

class FakeCloud {
public:
    FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    // "http://127.0.0.1:<port>", for TILOMA_API_BASE.
    std::string base() const;

    // An account the server knows, signed in; gives its token.
    std::string add_account(const std::string& email, const std::string& user_id);
    // Whether the server still takes the token (logout revokes it).
    bool accepts(const std::string& token) const;

    // The next `times` requests to path (the query left out) get reply; with
    // times 0 every request does until clear_scripts.
    void script(const std::string& path, CloudReply reply, int times = 0);
    void clear_scripts();

    // In the order they arrived; to one path (query left out) or all.
    std::vector<HttpRequest> requests(std::string_view path = {}) const;
    // The code /v1/auth/email/start last sent to the address.
    std::optional<std::string> code_for(const std::string& email) const;

    // The memory item store: a push upserts each item by "id"; a pull
    // answers the elements whose "updatedAt" is greater than since (and any
    // without a numeric one). put_items adds elements (a JSON array text,
    // any JSON in it) in the same way; memory_items gives them all.
    void put_items(const std::string& items);
    std::string memory_items() const;
    // The "cursor" member of pull answers as this JSON text, or none to
    // leave it out; until set, the largest "updatedAt" stored (0 for none).
    void set_pull_cursor(std::optional<std::string> cursor);

private:
    struct Account {
        std::string email;
        std::string user_id;
    };
    struct Script {
        CloudReply reply;
        int left;  // 0: for ever
    };

    HttpResponse answer(const HttpRequest& request);
    std::optional<CloudReply> scripted(const std::string& path);
    HttpResponse endpoint(const HttpRequest& request, const std::string& path);
    // The account of the request's bearer token, or none.
    std::optional<Account> bearer_account(const HttpRequest& request) const;
    std::string issue_token(const Account& account);

    mutable std::mutex mutex_;
    std::map<std::string, Account> tokens_;
    std::map<std::string, std::string> codes_;  // by e-mail address
    std::map<std::string, std::deque<Script>> scripts_;
    void upsert_items(const std::string& items);  // mutex_ held
    std::string pull_answer(std::string_view target) const;  // mutex_ held

    std::string memory_items_ = "[]";  // the item store, as a JSON array
    bool cursor_scripted_ = false;
    std::optional<std::string> pull_cursor_{};
    unsigned issued_ = 0;
    HttpServer server_;  // last: its threads call answer
};

}  // namespace test_support
