/*
 * Splits a URL into parts and a form-encoded text into pairs, working on bytes after the input has
 * been made valid UTF-8. Parsing cleans the text, reads the scheme and stops there for a special
 * one. Otherwise it cuts fragment and query off the end before it looks at authority and path, so
 * the later steps need not watch for "#" or "?". Each part is escaped with its own character set.
 * Form pairs are decoded separately, from whatever text the caller passes.
 */
#include "url/url.h"

#include <array>
#include <charconv>

#include "encoding/encoding.h"
#include "utils/text.h"

namespace url {

namespace {

constexpr std::array<std::string_view, 6> kSpecialSchemes = {"ftp", "file", "http", "https", "ws", "wss"};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    // Setting bit 0x20 lowers an ASCII letter, so 'F' becomes 'f' and gives 15. Only valid for
    // characters that is_hex accepts.
    return (c | 0x20) - 'a' + 10;
}

// The C0 control percent-encode set: controls, DEL and every non-ASCII byte.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }

bool in_query_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}

bool in_fragment_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}

bool in_path_set(unsigned char c) {
    return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}

// Escapes each byte the set contains, with upper-case digits: "é" in UTF-8 becomes "%C3%A9". None
// of the sets here contains "%", so escapes already in the text stay as they are and are not
// escaped twice.
template <class InSet>
std::string percent_encode(std::string_view text, InSet in_set) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    // The sets take unsigned bytes; a plain char may be negative for non-ASCII bytes, which would
    // spoil the shift and the digit index.
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (in_set(byte)) {
            out.push_back('%');
            out.push_back(kDigits[byte >> 4]);
            out.push_back(kDigits[byte & 0x0F]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool is_forbidden_host_char(char c) {
    // The length is given because the list starts with a NUL, at which a C string would end.
    return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::string_view::npos;
}

bool is_single_dot(std::string_view segment) { return segment == "." || utils::to_lower_ascii(segment) == "%2e"; }

// The escaped spellings count as dots too, so "%2E." steps up a folder just as ".." does.
bool is_double_dot(std::string_view segment) {
    const std::string lower = utils::to_lower_ascii(segment);
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The segments of a path (after its first "/"), dot segments resolved.
std::string list_path(std::string_view text) {
    std::vector<std::string> segments;
    for (;;) {
        const std::size_t slash = text.find('/');
        const bool last = slash == std::string_view::npos;
        const std::string_view segment = text.substr(0, slash);
        if (is_double_dot(segment)) {
            // Stepping above the root is ignored. As the last segment, a dot segment leaves an
            // empty one behind, which keeps the closing slash: "a/b/.." gives "/a/", while
            // "a/../b" gives "/b".
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(percent_encode(segment, in_path_set));
        }
        if (last) break;
        text.remove_prefix(slash + 1);
    }
    std::string path;
    for (const std::string& segment : segments) path += "/" + segment;
    return path;
}

bool valid_ipv6_text(std::string_view inside) {
    if (inside.find(':') == std::string_view::npos) return false;
    for (const char c : inside) {
        if (!is_hex(c) && c != ':' && c != '.') return false;
    }
    return true;
}

// "host[:port]" without user info; false when it does not parse.
bool read_host(std::string_view authority, bool credentials, std::string& host) {
    std::string_view port;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos || !valid_ipv6_text(authority.substr(1, close - 1))) return false;
        host = utils::to_lower_ascii(authority.substr(0, close + 1));
        authority.remove_prefix(close + 1);
        if (!authority.empty() && !authority.starts_with(':')) return false;
        port = authority.empty() ? authority : authority.substr(1);
    } else {
        // The first colon ends the name, so "a:b:1" leaves "b:1" as the port and fails on its
        // letter. A bracketed address is handled above because it contains colons itself.
        const std::size_t colon = authority.find(':');
        const std::string_view name = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
        for (const char c : name) {
            if (is_forbidden_host_char(c)) return false;
        }
        // Case is kept for a plain name, unlike the bracketed form.
        host = percent_encode(name, in_c0_control_set);
    }
    // Needed before from_chars, which would stop at the first non-digit and accept "80x".
    for (const char c : port) {
        if (!is_digit(c)) return false;
    }
    unsigned value = 0;
    // An empty port, as in "host:", is accepted. "65536" fails the range check and a number too
    // large for unsigned fails in from_chars. The port is only validated, not stored.
    if (!port.empty() && (std::from_chars(port.data(), port.data() + port.size(), value).ec != std::errc() ||
                          value > 65535)) {
        return false;
    }
    return !(host.empty() && (credentials || !port.empty()));
}

}  // namespace

std::optional<Url> parse(std::string_view text) {
    std::string input = encoding::decode_without_bom(text, encoding::Encoding::utf8);
    std::size_t begin = 0;
    std::size_t end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    // The views below point into this string, so it has to live until the parts are copied into
    // the result.
    std::string cleaned;
    for (std::size_t i = begin; i < end; ++i) {
        if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') cleaned.push_back(input[i]);
    }
    std::string_view rest = cleaned;

    if (rest.empty() || !is_alpha(rest.front())) return std::nullopt;
    // Starts at 1 because the first character was already checked to be a letter; digits, "+", "-"
    // and "." are allowed only after it.
    std::size_t colon = 1;
    while (colon < rest.size() && (is_alpha(rest[colon]) || is_digit(rest[colon]) || rest[colon] == '+' ||
                                   rest[colon] == '-' || rest[colon] == '.')) {
        ++colon;
    }
    if (colon == rest.size() || rest[colon] != ':') return std::nullopt;
    Url url;
    url.scheme = utils::to_lower_ascii(rest.substr(0, colon));
    for (const std::string_view special : kSpecialSchemes) url.special = url.special || url.scheme == special;
    if (url.special) return url;
    rest.remove_prefix(colon + 1);

    // The fragment goes first because a "?" after "#" belongs to it: "x:a#b?c" has the fragment
    // "b?c" and no query.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = percent_encode(rest.substr(hash + 1), in_fragment_set);
        rest = rest.substr(0, hash);
    }
    if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
        url.query = percent_encode(rest.substr(question + 1), in_query_set);
        rest = rest.substr(0, question);
    }

    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        // The last "@" ends the user info, so an "@" inside a password does not become part of the
        // host. The user info itself is dropped.
        const std::size_t at = authority.rfind('@');
        const bool credentials = at != std::string_view::npos;
        if (credentials) authority.remove_prefix(at + 1);
        std::string host;
        if (!read_host(authority, credentials, host)) return std::nullopt;
        url.host = std::move(host);
        if (!rest.empty()) url.path = list_path(rest.substr(1));
    } else if (rest.starts_with('/')) {
        url.path = list_path(rest.substr(1));
    } else {
        // An opaque path is not split, so dot segments and blanks inside it remain: "x:a/../b"
        // keeps "a/../b".
        url.path = percent_encode(rest, in_c0_control_set);
    }
    return url;
}

// Splits before decoding, so an escaped "&" or "=" stays inside its name or value. Empty stretches
// between "&" are skipped: "a=1&&b=2+3&c" gives ("a", "1"), ("b", "2 3") and ("c", "").
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text) {
    const auto decode = [](std::string_view part) {
        std::string bytes;
        for (std::size_t i = 0; i < part.size(); ++i) {
            const char c = part[i];
            if (c == '+') {
                bytes.push_back(' ');
            } else if (c == '%' && i + 2 < part.size() && is_hex(part[i + 1]) && is_hex(part[i + 2])) {
                // "%41" gives 4 * 16 + 1 = 65, the letter "A". The index then skips the two
                // digits.
                bytes.push_back(static_cast<char>(hex_value(part[i + 1]) * 16 + hex_value(part[i + 2])));
                i += 2;
            } else {
                bytes.push_back(c);
            }
        }
        // Runs once all bytes are gathered, since one character may span several escapes, such as
        // "%C3%A9".
        return encoding::decode_without_bom(bytes, encoding::Encoding::utf8);
    };
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        const std::string_view sequence = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (sequence.empty()) continue;
        // Only the first "=" separates, so "a=b=c" has the value "b=c".
        const std::size_t equals = sequence.find('=');
        const std::string_view name = sequence.substr(0, equals);
        const std::string_view value = equals == std::string_view::npos ? std::string_view() : sequence.substr(equals + 1);
        pairs.emplace_back(decode(name), decode(value));
    }
    return pairs;
}

}  // namespace url
