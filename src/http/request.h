#pragma once
// One HTTP(S) request and its whole response, for the service clients.
// Proxies come from the environment (http_proxy, https_proxy, no_proxy);
// certificates are checked against the system CA store. Redirects are not
// followed unless asked for, so a credential header never reaches another
// host. Header values are never logged.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace http {

// Set by another thread to abandon a request; checked while it runs (at
// least once a second), so a caller's own time-out can drop it.
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

struct Header {
    std::string name;
    std::string value;  // may be empty
};

struct Request {
    std::string method = "GET";  // "GET" or "POST"
    std::string url{};           // http or https only
    std::vector<Header> headers{};
    std::optional<std::string> body{};  // sent as is; POST only
    // The whole exchange, connecting and reading the body included; none: no limit.
    std::optional<std::chrono::milliseconds> timeout{};
    // Connecting only; none: libcurl's default.
    std::optional<std::chrono::milliseconds> connect_timeout{};
    CancelFlag cancel{};
    // Follow up to 10 redirects (http and https only). An Authorization
    // header goes only to the scheme, host and port of url: libcurl drops
    // it on a redirect anywhere else.
    bool follow_redirects = false;
    // send(): a body longer than this is cut off there, with body_error set.
    std::optional<std::size_t> max_body_bytes{};
};

struct Response {
    long status = 0;
    std::string reason;  // the canonical phrase of the code, else the server's
    std::optional<std::string> content_type;  // as sent; none when absent
    std::string body;    // what arrived of it
    // Why the body could not be read whole (time-out, cut-off connection).
    std::optional<std::string> body_error;

    bool success() const { return status >= 200 && status <= 299; }
    // "200 OK", or the bare code when there is no phrase.
    std::string status_text() const;
};

// Fails with a description of the failure ("Failed to connect to …",
// "SSL certificate problem: …", "Operation timed out …", "request
// cancelled", "invalid header value for x") when no response head arrived.
utils::Result<Response> send(const Request& request);

// The head of a streamed response.
struct Head {
    long status = 0;
    std::string reason;  // as in Response
    std::optional<std::string> content_type;  // as in Response
    // The length the response declares; none when it declares none.
    std::optional<std::uint64_t> content_length;

    bool success() const { return status >= 200 && status <= 299; }
    std::string status_text() const;
};

// Takes a streamed response as it arrives: the head once, before any piece
// of the body, then every piece in order. Returning false from either stops
// the transfer there.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    virtual bool on_head(const Head& head) = 0;
    virtual bool on_piece(std::string_view piece) = 0;
};

struct Streamed {
    Head head;
    bool stopped = false;  // the reader stopped the transfer
    // Why the body could not be read whole (time-out, cut-off connection).
    std::optional<std::string> body_error;
};

// The request with its response handed to reader as it arrives (the body
// is not kept). Fails as send() does when no response head arrived; the
// reader then has seen nothing.
utils::Result<Streamed> stream(const Request& request, BodyReader& reader);

}  // namespace http
