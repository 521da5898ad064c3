#pragma once
// What the back end reads of a URL by the rules of the WHATWG URL
// Standard: the scheme of any absolute URL, and the host, path and query of
// one whose scheme is not a special one (not http, https, ws, wss, ftp or
// file), with the query's application/x-www-form-urlencoded pairs.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace url {

struct Url {
    std::string scheme;  // lower case
    bool special = false;
    // Of a URL that is not special (left empty for a special one):
    std::optional<std::string> host;  // none without "//"; may be empty
    std::string path;                 // serialised: "/a/b", or an opaque path "auth"
    std::optional<std::string> query;      // without the "?"
    std::optional<std::string> fragment;   // without the "#"
};

// The text as an absolute URL; none when it does not parse (no scheme, a
// host with a forbidden character, a bad port or IPv6 address). Leading and
// trailing controls and blanks are dropped and tabs and newlines removed
// first, as the standard does.
std::optional<Url> parse(std::string_view text);

// The pairs of an application/x-www-form-urlencoded text in order: "+" is
// a blank, percent escapes are decoded (a bad one is kept as it is), and
// bytes that are not UTF-8 become U+FFFD.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text);

}  // namespace url
