#include "http/request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "support/http_server.h"
#include "support/scoped_env.h"

namespace {

using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::HttpServer;

TEST(HttpSend, PostsTheBodyAndReadsTheWholeReply) {
    HttpServer server([](const HttpRequest&) {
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
    EXPECT_EQ(requests[0].header("Expect"), nullptr);
}

TEST(HttpSend, RefusesWhatCouldBreakTheRequest) {
    struct Case {
        const char* what;
        http::Request request;
        const char* error;
    };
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
    for (const char* url : {"", "file:///etc/passwd", "ftp://127.0.0.1/"}) {
        SCOPED_TRACE(url);
        const auto reply = http::send({.url = url});
        EXPECT_FALSE(reply.ok());
    }
}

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
    const Case cases[] = {
        {"no answer", HttpResponse{.stall = true}, false},
        {"body stops", HttpResponse{.body = std::string(100, 'x'), .send_limit = 10, .hold_after_body = true}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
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
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::optional<utils::Result<http::Response>> stalled;
    std::thread waiting([&] { stalled.emplace(http::send({.url = server.url("/stall"), .cancel = cancel})); });
    while (server.stalled() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    const auto other = http::send({.url = server.url("/other")});  // served beside the stalled one
    ASSERT_TRUE(other.ok()) << other.error();
    EXPECT_EQ(other->body, "fine");

    cancel->store(true);
    waiting.join();
    ASSERT_TRUE(stalled.has_value());
    ASSERT_FALSE(stalled->ok());
    EXPECT_EQ(stalled->error(), "request cancelled");
}

TEST(HttpSend, UsesTheProxyOfTheEnvironment) {
    HttpServer proxy([](const HttpRequest&) { return HttpResponse{.body = "via proxy"}; });
    test_support::ScopedEnv http_proxy("http_proxy", proxy.url("").c_str());
    test_support::ScopedEnv no_proxy("no_proxy", nullptr);
    test_support::ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
    const auto reply = http::send({.url = "http://llm.invalid/v1/models"});
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->body, "via proxy");
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].path, "http://llm.invalid/v1/models");
}

TEST(HttpSend, RefusesAServerWhoseCertificateTheSystemDoesNotTrust) {
    HttpServer server([](const HttpRequest&) { return HttpResponse{.body = "secret"}; }, 64,
                      test_support::Transport::tls);
    const auto reply = http::send({.url = server.url("/v1/models")});
    ASSERT_FALSE(reply.ok());
    EXPECT_NE(reply.error().find("certificate"), std::string::npos) << reply.error();
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
