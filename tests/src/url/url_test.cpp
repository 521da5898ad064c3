/*
 * Checks the URL parser and the form decoder with tables of input and expected parts. URLs of a
 * non-special scheme are compared part by part, special schemes only by scheme and flag, and
 * malformed texts must give no value. The form decoder takes a query string as the parser returns
 * it, without the question mark.
 */
#include "url/url.h"

#include <gtest/gtest.h>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(UrlParse, NonSpecialUrls) {
    struct Case {
        const char* text;
        const char* scheme;
        std::optional<std::string> host;
        std::string path;
        std::optional<std::string> query;
        std::optional<std::string> fragment = std::nullopt;
    };
    // The rows also fix what is normalised. The scheme is lowercased but the host keeps its case,
    // tabs and newlines inside the text vanish, and "%2E%2e" counts as "..", so "/x/%2E%2e"
    // becomes "/".
    const Case cases[] = {
        {"tiloma://auth?token=a&state=b", "tiloma", "auth", "", "token=a&state=b"},
        {"tiloma://auth/", "tiloma", "auth", "/", std::nullopt},
        {"tiloma:auth", "tiloma", std::nullopt, "auth", std::nullopt},
        {"tiloma:/auth?x", "tiloma", std::nullopt, "/auth", "x"},
        {"tiloma:///auth", "tiloma", "", "/auth", std::nullopt},
        {"TiLoMa://Auth", "tiloma", "Auth", "", std::nullopt},
        {" \x01tiloma://au\tth?a=\n1 \x1F", "tiloma", "auth", "", "a=1"},
        {"tiloma://user:pw@auth:8080/a/./b/../c", "tiloma", "auth", "/a/c", std::nullopt},
        {"tiloma://auth/x/%2E%2e", "tiloma", "auth", "/", std::nullopt},
        {"tiloma://[::1]:80/x", "tiloma", "[::1]", "/x", std::nullopt},
        {"tiloma://auth#f?x=1", "tiloma", "auth", "", std::nullopt, "f?x=1"},
        {"tiloma://auth?a b=\"c\"", "tiloma", "auth", "", "a%20b=%22c%22"},
        {"tiloma://h\xC3\xA9/\xC3\xA9", "tiloma", "h%C3%A9", "/%C3%A9", std::nullopt},
        {"tiloma://auth?", "tiloma", "auth", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = url::parse(c.text);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->scheme, c.scheme);
        EXPECT_FALSE(url->special);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->path, c.path);
        EXPECT_EQ(url->query, c.query);
        EXPECT_EQ(url->fragment, c.fragment);
    }
}

TEST(UrlParse, SpecialSchemesGiveTheirSchemeOnly) {
    for (const char* text : {"https://auth/?token=a", "HTTP://x", "file:///etc/passwd", "wss://a", "ftp:x"}) {
        const auto url = url::parse(text);
        ASSERT_TRUE(url.has_value()) << text;
        EXPECT_TRUE(url->special) << text;
        EXPECT_EQ(url->host, std::nullopt);
    }
    EXPECT_EQ(url::parse("HTTPS://a")->scheme, "https");
}

// The rows cover a missing or badly started scheme, characters a host may not hold, ports that are
// too large or not numeric, a user or port without a host, and broken IPv6 brackets.
TEST(UrlParse, TextsThatAreNoUrl) {
    for (const char* text : {"", "   ", "auth", "1tiloma://auth", "tiloma", "://auth", "tiloma://a b", "tiloma://a<b",
                             "tiloma://a^b", "tiloma://auth:99999", "tiloma://auth:8a", "tiloma://user@",
                             "tiloma://:80/x", "tiloma://[::1", "tiloma://[zz]/", "tiloma://[::1]x"}) {
        EXPECT_EQ(url::parse(text), std::nullopt) << text;
    }
}

TEST(UrlFormPairs, DecodesAsAFormDoes) {
    struct Case {
        const char* query;
        Pairs pairs;
    };
    // Plus signs turn into spaces before percent decoding, so "%2B" still gives a plus. Broken
    // escapes stay as they are, empty pieces are skipped, only the first "=" splits, and repeated
    // names are kept in order.
    const Case cases[] = {
        {"token=a&state=b", {{"token", "a"}, {"state", "b"}}},
        {"a+b=c+d", {{"a b", "c d"}}},
        {"t=%E4%BD%A0%2B%2b", {{"t", "你++"}}},
        {"t=%zz%4&u=%", {{"t", "%zz%4"}, {"u", "%"}}},
        {"&&a&=x&b=", {{"a", ""}, {"", "x"}, {"b", ""}}},
        {"a==b", {{"a", "=b"}}},
        {"t=%FF", {{"t", "\uFFFD"}}},
        {"token=1&token=2", {{"token", "1"}, {"token", "2"}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(url::form_pairs(c.query), c.pairs) << c.query;
    }
}

}  // namespace
