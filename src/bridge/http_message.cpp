/*
 * Parses the head of an HTTP/1.x request and builds response text, without doing any input or
 * output itself. parse_request_head cuts the head into lines, checks the request line, then goes
 * through the headers and gathers what decides the body and the connection: length, chunked flag
 * and keep-alive. Path and query are stored still percent-encoded; percent_decode and query_value
 * decode them on demand. Failures come back as results with a text, which error_response can wrap
 * as JSON.
 */
#include "bridge/http_message.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "json/value.h"
#include "json/write.h"

namespace bridge::http {

namespace {

constexpr std::string_view kWhitespace = " \t";

std::string_view trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kWhitespace);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(kWhitespace);
    // For "  a b " first is 2 and last is 4, so 3 characters are kept; inner blanks stay.
    return text.substr(first, last - first + 1);
}

std::string lower(std::string_view text) {
    std::string out(text);
    // Changes ASCII letters only, whatever the locale, and leaves other bytes alone.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 32 maps an upper-case letter to its lower-case one, 'A' (65) to 97, so one range
    // test covers both cases.
    if ((c | 32) >= 'a' && (c | 32) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return is_token_char(c); });
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Splits off one line ended by LF (a CR before it is dropped).
std::string_view next_line(std::string_view& rest) {
    // Without an LF the whole remainder is the line and rest becomes empty, which ends the
    // caller's loop.
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

// Names are stored in lower case, so name must be given in lower case to match. With repeated
// headers the first one wins. The pointer is into headers and holds only while that list is
// unchanged.
const std::string* RequestHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) return &value;
    }
    return nullptr;
}

utils::Result<RequestHead> parse_request_head(std::string_view head) {
    RequestHead request;
    std::string_view rest = head;
    const std::string_view line = next_line(rest);

    // The first and the last space frame the target; if they are the same space, a part is
    // missing. In "GET /a b HTTP/1.1" the extra space therefore ends up in the target, which is
    // refused below.
    const std::size_t first_space = line.find(' ');
    const std::size_t last_space = line.rfind(' ');
    if (first_space == std::string_view::npos || first_space == last_space) {
        return utils::fail("malformed request line");
    }
    request.method = std::string(line.substr(0, first_space));
    const std::string_view target = line.substr(first_space + 1, last_space - first_space - 1);
    const std::string_view version = line.substr(last_space + 1);
    if (!is_token(request.method)) return utils::fail("malformed request line");
    if (version == "HTTP/1.0") {
        request.http10 = true;
        // HTTP/1.0 closes after the response unless a Connection header asks for keep-alive.
        request.keep_alive = false;
    } else if (version != "HTTP/1.1") {
        return utils::fail(fmt::format("unsupported protocol version {}", version));
    }
    // Absolute URLs and "*" are refused here, because only a target that starts with a slash is
    // accepted.
    if (target.empty() || target.front() != '/' ||
        target.find_first_of(" \t") != std::string_view::npos) {
        return utils::fail("the request target must be a path");
    }
    const std::size_t question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));

    std::optional<std::uint64_t> length;
    bool host = false;
    while (!rest.empty()) {
        const std::string_view header = next_line(rest);
        // Lets the head be passed with or without its closing blank line.
        if (header.empty()) continue;
        if (header.front() == ' ' || header.front() == '\t') return utils::fail("folded header lines are not accepted");
        const std::size_t colon = header.find(':');
        if (colon == std::string_view::npos || !is_token(header.substr(0, colon))) {
            return utils::fail("malformed header line");
        }
        std::string name = lower(header.substr(0, colon));
        const std::string_view value = trim(header.substr(colon + 1));
        if (name == "host") {
            if (host) return utils::fail("more than one Host header");
            host = true;
        } else if (name == "content-length") {
            std::uint64_t parsed = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
            // from_chars takes no sign for an unsigned type and reports overflow; the end test
            // refuses trailing text such as "12a".
            if (value.empty() || error != std::errc() || end != value.data() + value.size()) {
                return utils::fail("malformed Content-Length");
            }
            // Repeats that agree are accepted; two different lengths would leave the end of the
            // body unclear.
            if (length && *length != parsed) return utils::fail("conflicting Content-Length headers");
            length = parsed;
        } else if (name == "transfer-encoding") {
            request.chunked = true;
        } else if (name == "connection") {
            const std::string tokens = lower(value);
            if (tokens.find("close") != std::string::npos) request.keep_alive = false;
            if (request.http10 && tokens.find("keep-alive") != std::string::npos) request.keep_alive = true;
        }
        request.headers.emplace_back(std::move(name), std::string(value));
    }
    // No Content-Length and a length of 0 look the same from here on; a caller that must tell them
    // apart can look up the header.
    request.content_length = length.value_or(0);
    return request;
}

// "%41b" becomes "Ab", as 4 * 16 + 1 is 65. A plus sign is not turned into a space.
utils::Result<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must lie inside the text: for "%4" the index i + 2 equals the size, so it
        // fails before anything past the end is read.
        if (i + 2 >= text.size() || hex_digit(text[i + 1]) < 0 || hex_digit(text[i + 2]) < 0) {
            return utils::fail("malformed percent escape");
        }
        const char decoded = static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
        // A NUL would cut the text short wherever it is used as a C string.
        if (decoded == '\0') return utils::fail("a NUL byte in the path");
        out.push_back(decoded);
        i += 2;
    }
    return out;
}

// Gives the first pair whose name matches and whose value decodes: "a=1&a=2" gives "1", while
// "a=%zz&a=2" gives "2". A key without an equals sign gives an empty string, which differs from
// the nullopt of an absent key.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const std::size_t equals = pair.find('=');
        auto name = percent_decode(pair.substr(0, equals));
        if (!name || *name != key) continue;
        auto value = percent_decode(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
        if (value) return *value;
    }
    return std::nullopt;
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Unknown";
    }
}

// Content-Length is the size of the body even when head_only leaves the body out, since the answer
// to HEAD describes what GET would send.
std::string format_response(const Response& response, bool close, bool head_only) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n",
                                  response.status, reason_phrase(response.status), response.content_type,
                                  response.body.size());
    for (const auto& [name, value] : response.headers) out += fmt::format("{}: {}\r\n", name, value);
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (!head_only) out += response.body;
    return out;
}

// The text goes through the JSON writer, so quotes and line breaks in it cannot break the body.
Response error_response(int status, std::string_view text) {
    const json::Value body(json::Object{{"error", json::Value(text), {}}});
    return Response{status, "application/json", json::write_compact(body)};
}

}  // namespace bridge::http
