#pragma once
// The part of HTTP/1.1 the loopback bridge speaks: request heads with a
// Content-Length body (no chunked requests), and whole responses.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace bridge::http {

inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;

struct RequestHead {
    std::string method;
    std::string path;   // the target before "?", still percent-encoded
    std::string query;  // after "?", without it
    bool http10 = false;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, values trimmed
    std::uint64_t content_length = 0;
    bool chunked = false;  // a Transfer-Encoding was given (refused by the server)
    bool keep_alive = true;

    // The first header of that (lower-case) name, or null.
    const std::string* header(std::string_view name) const;
};

// Parses a head: the request line and header lines, each ended by CRLF (or
// LF), without the empty line that ends the head. Errors name what is
// wrong, for a 400 answer (a second Host header among them).
utils::Result<RequestHead> parse_request_head(std::string_view head);

// "%41" → "A"; fails on a "%" not followed by two hexadecimal digits and
// on a decoded NUL byte.
utils::Result<std::string> percent_decode(std::string_view text);

// The value of a key in a query ("all=1&x=2"), decoded; none when absent.
std::optional<std::string> query_value(std::string_view query, std::string_view key);

std::string_view reason_phrase(int status);

struct Response {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers = {};
};

// Status line, headers (Content-Type, Content-Length, Cache-Control:
// no-store, Connection: close when close) and, unless head_only, the body.
std::string format_response(const Response& response, bool close, bool head_only = false);

// A JSON answer {"error": text} with that status.
Response error_response(int status, std::string_view text);

}  // namespace bridge::http
