/*
 * Pins down the pure text helpers of the bridge's HTTP layer with no socket involved: literal
 * strings go in, parsed fields or exact response bytes come out. A request head is split first,
 * and its path and query come back still percent-encoded, so decoding and query lookup are tested
 * as separate steps. Most tests walk a table of cases and print the input when one fails.
 */
#include <gtest/gtest.h>

#include <string>

#include "bridge/http_message.h"

namespace {

using bridge::http::parse_request_head;

TEST(HttpMessage, ParsesARequestHead) {
    // The last header ends without CRLF and no blank line follows, so a head is parsed without its
    // terminator. The Authorization value has two spaces before it and one after, and must come
    // back trimmed.
    auto head = parse_request_head(
        "POST /invoke/plugin%3Akeyhook%7Cstart_listen?all=1 HTTP/1.1\r\n"
        "Host: 127.0.0.1:80\r\nAuthorization:  Bearer abc \r\nContent-Length: 12\r\nX-Tiloma-Window: main");
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->method, "POST");
    EXPECT_EQ(head->path, "/invoke/plugin%3Akeyhook%7Cstart_listen");
    EXPECT_EQ(head->query, "all=1");
    EXPECT_EQ(head->content_length, 12u);
    EXPECT_TRUE(head->keep_alive);
    ASSERT_NE(head->header("authorization"), nullptr);
    EXPECT_EQ(*head->header("authorization"), "Bearer abc");
    EXPECT_EQ(*head->header("x-tiloma-window"), "main");
    EXPECT_EQ(head->header("cookie"), nullptr);
}

TEST(HttpMessage, ConnectionAndBodyHeaders) {
    struct Case {
        const char* head;
        bool keep_alive;
        bool chunked;
        std::uint64_t length;
    };
    // Without a Connection header the version decides: 1.1 keeps the connection, 1.0 does not. The
    // first case splits lines with a bare \n, and the last repeats Content-Length with the same
    // value, which is accepted.
    const Case cases[] = {
        {"GET / HTTP/1.1\nHost: x", true, false, 0},
        {"GET / HTTP/1.1\r\nConnection: close", false, false, 0},
        {"GET / HTTP/1.0", false, false, 0},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive", true, false, 0},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked", true, true, 0},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 5", true, false, 5},
    };
    for (const auto& c : cases) {
        auto head = parse_request_head(c.head);
        ASSERT_TRUE(head) << c.head << ": " << head.error();
        EXPECT_EQ(head->keep_alive, c.keep_alive) << c.head;
        EXPECT_EQ(head->chunked, c.chunked) << c.head;
        EXPECT_EQ(head->content_length, c.length) << c.head;
    }
}

TEST(HttpMessage, RefusesMalformedHeads) {
    // Two Content-Length lines that differ are refused, while a second Host line is refused even
    // when it repeats the first.
    const char* heads[] = {
        "",
        "GET",
        "GET /",
        "GET / HTTP/2.0",
        "GET http://127.0.0.1/ HTTP/1.1",
        "GET * HTTP/1.1",
        "G(T / HTTP/1.1",
        "GET / HTTP/1.1\r\nNo colon here",
        "GET / HTTP/1.1\r\nBad Name: x",
        "GET / HTTP/1.1\r\nA: b\r\n folded",
        "POST / HTTP/1.1\r\nContent-Length: -1",
        "POST / HTTP/1.1\r\nContent-Length: 12x",
        "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999",
        "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2",
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\nhost: 127.0.0.1:1",
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\nX: y\r\nHOST: evil.example",
    };
    for (const char* head : heads) EXPECT_FALSE(parse_request_head(head)) << head;
}

TEST(HttpMessage, PercentDecoding) {
    struct Case {
        const char* text;
        const char* decoded;  // null: refused
    };
    // A plus sign stays a plus, hex digits may be of either case, and an encoded zero byte is
    // refused although its digits are valid.
    const Case cases[] = {
        {"plugin%3Akeyhook%7Cstart_listen", "plugin:keyhook|start_listen"},
        {"a+b%20c", "a+b c"},
        {"%e4%BD%A0", "\xe4\xbd\xa0"},
        {"", ""},
        {"%", nullptr},
        {"%4", nullptr},
        {"%zz", nullptr},
        {"a%00b", nullptr},
    };
    for (const auto& c : cases) {
        auto decoded = bridge::http::percent_decode(c.text);
        if (c.decoded == nullptr) {
            EXPECT_FALSE(decoded) << c.text;
        } else {
            ASSERT_TRUE(decoded) << c.text;
            EXPECT_EQ(*decoded, c.decoded);
        }
    }
}

TEST(HttpMessage, QueryValues) {
    EXPECT_EQ(bridge::http::query_value("all=1", "all"), "1");
    EXPECT_EQ(bridge::http::query_value("x=2&all=1", "all"), "1");
    EXPECT_EQ(bridge::http::query_value("all", "all"), "");
    // The key is decoded before it is compared: %6c is l, so a%6cl matches all.
    EXPECT_EQ(bridge::http::query_value("a%6cl=0", "all"), "0");
    EXPECT_EQ(bridge::http::query_value("x=2", "all"), std::nullopt);
    EXPECT_EQ(bridge::http::query_value("", "all"), std::nullopt);
}

TEST(HttpMessage, FormatsResponses) {
    const auto error = bridge::http::error_response(401, "missing or wrong token");
    // The length is that of the JSON body: 10 bytes up to the text, 22 of text, 2 to close, 34 in
    // all.
    EXPECT_EQ(bridge::http::format_response(error, false),
              "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 34\r\n"
              "Cache-Control: no-store\r\n\r\n{\"error\":\"missing or wrong token\"}");
    // With the last argument true the body is left out, yet Content-Length still says 2.
    EXPECT_EQ(bridge::http::format_response({200, "text/plain", "hi", {{"Allow", "GET"}}}, true, true),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nCache-Control: no-store\r\n"
              "Allow: GET\r\nConnection: close\r\n\r\n");
}

}  // namespace
