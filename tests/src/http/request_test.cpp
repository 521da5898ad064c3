/*
 * Runs http::send and http::stream against local servers whose handlers choose the status, the
 * body and the pace of the reply. The result has two levels: it fails when no response head was
 * obtained, while trouble after the head is put in body_error next to the bytes that did arrive.
 * send gathers the body into one string, and stream hands head and pieces to a BodyReader that can
 * stop it. The servers keep the requests they received, so the tests can check what was sent, or
 * that nothing was.
 */
#include "http/request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.h"
#include "support/scoped_env.h"

namespace {

using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::HttpServer;

TEST(HttpSend, PostsTheBodyAndReadsTheWholeReply) {
    HttpServer server([](const HttpRequest&) {
        // With piece = 3 the 11-byte body goes out in small parts, so the reply is whole only if
        // the client joins them all.
        return HttpResponse{.status = 201, .reason = "Made", .body = "{\"ok\":true}", .piece = 3};
    });
    http::Request request{.method = "POST",
                          .url = server.url("/v1/chat"),
                          .headers = {{"Content-Type", "application/json"}, {"x-api-key", ""}},
                          .body = std::string(3000, 'b')};
    const auto reply = http::send(request);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(reply->status_text(), "201 Created");  // the canonical phrase wins
    EXPECT_EQ(reply->body, "{\"ok\":true}");
    EXPECT_FALSE(reply->body_error);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/chat");
    EXPECT_EQ(requests[0].body, std::string(3000, 'b'));
    ASSERT_NE(requests[0].header("content-type"), nullptr);
    EXPECT_EQ(*requests[0].header("content-type"), "application/json");
    ASSERT_NE(requests[0].header("x-api-key"), nullptr);  // an empty value is still sent
    EXPECT_EQ(*requests[0].header("x-api-key"), "");
    // An Expect header would ask the server for a 100 Continue before the body is sent; the 3000
    // bytes must go without it.
    EXPECT_EQ(requests[0].header("Expect"), nullptr);
}

TEST(HttpSend, RefusesWhatCouldBreakTheRequest) {
    struct Case {
        const char* what;
        http::Request request;
        const char* error;
    };
    // The error names the header or the method, not a failed connection to port 1, so these are
    // refused before connecting. It leaves out the header's value, which may be a key. A line
    // break in a value would start a header of its own.
    const Case cases[] = {
        {"line break in a value", {.url = "http://127.0.0.1:1/", .headers = {{"Authorization", "Bearer a\r\nX: y"}}},
         "invalid header value for Authorization"},
        {"colon in a name", {.url = "http://127.0.0.1:1/", .headers = {{"a:b", "v"}}}, "invalid header value for a:b"},
        {"other method", {.method = "PUT", .url = "http://127.0.0.1:1/"}, "unsupported method PUT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reply = http::send(c.request);
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error(), c.error);
    }
    // Only the refusal is checked here, not its wording: no URL at all, and schemes other than
    // http and https.
    for (const char* url : {"", "file:///etc/passwd", "ftp://127.0.0.1/"}) {
        SCOPED_TRACE(url);
        const auto reply = http::send({.url = url});
        EXPECT_FALSE(reply.ok());
    }
}

// By default a redirect is an ordinary reply that the caller gets to see. The single request on
// the server shows that neither the Location nor a second copy of the key header was asked for or
// sent.
TEST(HttpSend, RedirectsAreNotFollowed) {
    HttpServer server([](const HttpRequest&) {
        return HttpResponse{.status = 302, .reason = "Found", .headers = {{"Location", "/elsewhere"}}, .body = "m"};
    });
    const auto reply = http::send({.url = server.url("/"), .headers = {{"x-api-key", "k"}}});
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->status, 302);
    EXPECT_EQ(reply->status_text(), "302 Found");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpSend, TheTimeOutCoversTheWholeExchange) {
    struct Case {
        const char* what;
        HttpResponse response;
        bool head_arrives;
    };
    // Time can run out on either side of the head. Before it there is no reply to return, so send
    // fails. After it the reply counts as received: status 200, the 10 of 100 bytes that came, and
    // the time-out in body_error.
    const Case cases[] = {
        {"no answer", HttpResponse{.stall = true}, false},
        {"body stops", HttpResponse{.body = std::string(100, 'x'), .send_limit = 10, .hold_after_body = true}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The handler refers to c, which outlives the server, as both belong to the same round of
        // the loop.
        HttpServer server([&](const HttpRequest&) { return c.response; });
        const auto reply = http::send({.url = server.url("/"), .timeout = std::chrono::milliseconds(300)});
        if (!c.head_arrives) {
            ASSERT_FALSE(reply.ok());
            EXPECT_NE(reply.error().find("timed out"), std::string::npos) << reply.error();
        } else {
            ASSERT_TRUE(reply.ok()) << reply.error();
            EXPECT_EQ(reply->status, 200);
            EXPECT_EQ(reply->body, std::string(10, 'x'));
            ASSERT_TRUE(reply->body_error);
            EXPECT_NE(reply->body_error->find("timed out"), std::string::npos) << *reply->body_error;
        }
    }
}

TEST(HttpSend, ACancelledRequestEndsWhileAnotherIsServed) {
    HttpServer server([](const HttpRequest& request) {
        return request.path == "/stall" ? HttpResponse{.stall = true} : HttpResponse{.body = "fine"};
    });
    // The flag is shared with the request, so this thread can set it while the other one is inside
    // http::send.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::optional<utils::Result<http::Response>> stalled;
    // The loop after this waits until the server holds the request, so the cancellation meets an
    // exchange that is really under way and not one yet to start.
    std::thread waiting([&] { stalled.emplace(http::send({.url = server.url("/stall"), .cancel = cancel})); });
    while (server.stalled() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    const auto other = http::send({.url = server.url("/other")});  // served beside the stalled one
    ASSERT_TRUE(other.ok()) << other.error();
    EXPECT_EQ(other->body, "fine");

    cancel->store(true);
    // The other thread fills stalled without a lock, so it may be read only after the join.
    waiting.join();
    ASSERT_TRUE(stalled.has_value());
    ASSERT_FALSE(stalled->ok());
    EXPECT_EQ(stalled->error(), "request cancelled");
}

TEST(HttpSend, UsesTheProxyOfTheEnvironment) {
    HttpServer proxy([](const HttpRequest&) { return HttpResponse{.body = "via proxy"}; });
    test_support::ScopedEnv http_proxy("http_proxy", proxy.url("").c_str());
    // An exception list set on the machine could lead the request past the proxy. Both spellings
    // are in use, so both are cleared.
    test_support::ScopedEnv no_proxy("no_proxy", nullptr);
    test_support::ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
    // Names under .invalid never resolve, so a reply can only have come through the proxy.
    const auto reply = http::send({.url = "http://llm.invalid/v1/models"});
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->body, "via proxy");
    ASSERT_EQ(proxy.requests().size(), 1u);
    // A proxy for plain http gets the full URL in the request line, where a server would see just
    // /v1/models.
    EXPECT_EQ(proxy.requests()[0].path, "http://llm.invalid/v1/models");
}

TEST(HttpSend, RefusesAServerWhoseCertificateTheSystemDoesNotTrust) {
    HttpServer server([](const HttpRequest&) { return HttpResponse{.body = "secret"}; }, 64,
                      test_support::Transport::tls);
    const auto reply = http::send({.url = server.url("/v1/models")});
    ASSERT_FALSE(reply.ok());
    EXPECT_NE(reply.error().find("certificate"), std::string::npos) << reply.error();
    // The connection ends in the TLS handshake, before the request with its headers is sent.
    EXPECT_TRUE(server.requests().empty());
}

// Records what a streamed response hands over; stops where told.
class Recorder : public http::BodyReader {
public:
    // Notes the status and the declared length, or "-" when there is none, as in "head 200 OK
    // 300". Returning false ends the transfer before the first piece.
    bool on_head(const http::Head& head) override {
        events.push_back("head " + head.status_text() + " " +
                         (head.content_length ? std::to_string(*head.content_length) : std::string("-")));
        return !stop_at_head;
    }
    // The piece is kept even when it is the one that reaches the limit, so body can grow beyond
    // stop_after by part of a piece.
    bool on_piece(std::string_view piece) override {
        events.push_back("piece " + std::to_string(piece.size()));
        body.append(piece);
        return body.size() < stop_after;
    }
    std::vector<std::string> events;
    std::string body;
    bool stop_at_head = false;
    // npos is larger than any body, so by default the reader does not stop.
    std::size_t stop_after = std::string::npos;
};

TEST(HttpStream, HandsOverTheHeadFirstThenEveryPiece) {
    HttpServer server([](const HttpRequest&) {
        // The pause after each 100 bytes makes it likely that they arrive apart. How the network
        // divides them is not fixed, so the checks ask for the head, at least one piece and the
        // joined body, not for three pieces.
        return HttpResponse{.body = std::string(300, 'b'), .piece = 100, .after_piece = [](std::size_t) {
                                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                            }};
    });
    Recorder recorder;
    const auto streamed = http::stream({.url = server.url("/file")}, recorder);
    ASSERT_TRUE(streamed.ok()) << streamed.error();
    EXPECT_EQ(streamed->head.status_text(), "200 OK");
    EXPECT_EQ(streamed->head.content_length, 300u);
    EXPECT_FALSE(streamed->stopped);
    EXPECT_FALSE(streamed->body_error);
    ASSERT_GE(recorder.events.size(), 2u);
    EXPECT_EQ(recorder.events.front(), "head 200 OK 300");
    EXPECT_EQ(recorder.body, std::string(300, 'b'));

    Recorder undeclared;
    // The server sends no Content-Length here, so the reader has to be told that the length is
    // unknown, not that it is 0.
    HttpServer plain([](const HttpRequest&) { return HttpResponse{.body = "abc", .content_length = false}; });
    ASSERT_TRUE(http::stream({.url = plain.url("/")}, undeclared).ok());
    EXPECT_EQ(undeclared.events.front(), "head 200 OK -");

    Recorder empty;  // no body: the head still comes
    HttpServer none([](const HttpRequest&) { return HttpResponse{.status = 204, .reason = "No Content"}; });
    ASSERT_TRUE(http::stream({.url = none.url("/")}, empty).ok());
    // The whole list is compared: a reply without a body gives its head, with length 0, and not
    // even an empty piece.
    EXPECT_EQ(empty.events, std::vector<std::string>{"head 204 No Content 0"});
}

TEST(HttpStream, TheReaderCanStopIt) {
    HttpServer server([](const HttpRequest&) {
        return HttpResponse{.status = 404, .reason = "Not Found", .body = std::string(1000, 'e')};
    });
    Recorder at_head;
    at_head.stop_at_head = true;
    const auto refused = http::stream({.url = server.url("/")}, at_head);
    ASSERT_TRUE(refused.ok()) << refused.error();
    // Stopping is the reader's own choice, so it is neither a failure nor a body_error. A 404 does
    // not fail the call either; the status is left for the reader to judge.
    EXPECT_TRUE(refused->stopped);
    EXPECT_FALSE(refused->body_error);
    EXPECT_EQ(at_head.events, std::vector<std::string>{"head 404 Not Found 1000"});

    // Over the limit, the first 10 bytes are kept and body_error tells that the body was cut, so a
    // caller must look at it before using the body.
    const auto cut = http::send({.url = server.url("/"), .max_body_bytes = 10});
    ASSERT_TRUE(cut.ok()) << cut.error();
    EXPECT_EQ(cut->body, std::string(10, 'e'));
    ASSERT_TRUE(cut->body_error);
    EXPECT_EQ(*cut->body_error, "response body is larger than 10 bytes");
    // The limit is inclusive: 1000 bytes fit a limit of 1000.
    const auto whole = http::send({.url = server.url("/"), .max_body_bytes = 1000});
    EXPECT_EQ(whole->body.size(), 1000u);
    EXPECT_FALSE(whole->body_error);
}

TEST(HttpStream, FollowsRedirectsWhenAsked) {
    HttpServer server([](const HttpRequest& request) {
        if (request.path == "/moved") {
            return HttpResponse{.status = 302, .reason = "Found", .headers = {{"Location", "/here"}}, .body = "m"};
        }
        return HttpResponse{.body = "arrived"};
    });
    // Following is asked for per request. The caller then sees only the last reply, "arrived" and
    // not the "m" of the redirect, though the server got both /moved and /here.
    const auto followed = http::send({.url = server.url("/moved"), .follow_redirects = true});
    ASSERT_TRUE(followed.ok()) << followed.error();
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "arrived");
    EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
