/*
 * Runs the cloud account's HTTP client against a scripted server and checks what a request
 * carries, how an answer becomes a JSON value or a message for the user, and when the stored
 * session is dropped. The usual path is sign_in, a scripted reply, then authed_get or authed_post,
 * followed by a look at the recorded requests, the session or the events. Connection and decoding
 * failures leave the session alone; a 401 for the stored token ends it. Two tables check the
 * address rule and the error texts without a server.
 */
#include "cloud/client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/cloud_account.h"
#include "support/spdlog_capture.h"

namespace {

namespace tc = commands::tiloma_cloud;
using test_support::CloudReply;

std::string repeat(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

class CloudClient : public test_support::CloudAccountTest {
protected:
    // Gives a fixed text on success, so an unexpected answer fails the comparison instead of
    // asking a successful result for its error.
    std::string me_error() {
        auto answer = tc::authed_get("/v1/me");
        return answer ? "(answered)" : answer.error();
    }
};

TEST_F(CloudClient, SignedOutNothingIsSent) {
    EXPECT_EQ(tc::authed_get("/v1/me").error(), "未登录");
    EXPECT_EQ(tc::authed_post("/v1/auth/logout", json::Object{}).error(), "未登录");
    // An empty record shows that the session is checked before a request goes out, for both
    // methods.
    EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(CloudClient, SignedInRequestsCarryTheTokenAndACompactBody) {
    const std::string token = sign_in("a@example.com", "u-1");
    auto me = tc::authed_get("/v1/me");
    ASSERT_TRUE(me.ok()) << me.error();
    EXPECT_EQ(json::write_compact(*me), R"({"plan":"free","user":{"email":"a@example.com","id":"u-1"}})");

    auto pushed = tc::authed_post("/v1/memory/items/batch", json::Object{{"items", json::Array{}, {}}});
    ASSERT_TRUE(pushed.ok()) << pushed.error();
    const auto sent = cloud.requests();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& request : sent) {
        ASSERT_NE(request.header("Authorization"), nullptr);
        EXPECT_EQ(*request.header("Authorization"), "Bearer " + token);
        ASSERT_NE(request.header("User-Agent"), nullptr);
        EXPECT_EQ(*request.header("User-Agent"), "tiloma-desktop/0.1.0");
    }
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].path, "/v1/me");
    EXPECT_EQ(sent[1].method, "POST");
    EXPECT_EQ(sent[1].path, "/v1/memory/items/batch");
    EXPECT_EQ(sent[1].body, R"({"items":[]})");
    ASSERT_NE(sent[1].header("Content-Type"), nullptr);
    EXPECT_EQ(*sent[1].header("Content-Type"), "application/json");
}

TEST_F(CloudClient, ThePathFollowsABaseWithAPortDirectly) {
    sign_in();
    // The base gets a leading space, two slashes and a trailing space. The client has to trim all
    // of it, or the slashes would pile up in front of /v1/me.
    test_support::ScopedEnv base("TILOMA_API_BASE", (" " + cloud.base() + "// ").c_str());
    ASSERT_TRUE(tc::authed_get("/v1/me").ok());
    ASSERT_EQ(cloud.requests().size(), 1u);
    EXPECT_EQ(cloud.requests()[0].path, "/v1/me");
}

TEST_F(CloudClient, NoAnswerIsAConnectionFailure) {
    sign_in();
    tc::set_client_settings({std::chrono::milliseconds(300)});
    cloud.script("/v1/me", CloudReply{.stall = true});
    const std::string stalled = me_error();
    EXPECT_TRUE(stalled.starts_with("连接 tiloma Cloud 失败：")) << stalled;
    EXPECT_NE(stalled.find("timed out"), std::string::npos) << stalled;

    test_support::ScopedEnv closed("TILOMA_API_BASE", test_support::closed_url("").c_str());
    const std::string refused = me_error();
    EXPECT_TRUE(refused.starts_with("连接 tiloma Cloud 失败：")) << refused;
    EXPECT_NE(refused.find("onnect"), std::string::npos) << refused;
    // Neither a timeout nor a refused connection says anything about the token, so the user stays
    // signed in.
    EXPECT_TRUE(tc::load_session().has_value());
}

TEST_F(CloudClient, ASuccessThatIsNoJsonIsADecodingError) {
    sign_in();
    struct Case {
        CloudReply reply;
        std::string error_start;
    };
    // The third body arrives whole but is unfinished JSON, so it fails in decoding. The fourth is
    // valid JSON whose transfer breaks off after 9 bytes, just behind the second opening brace,
    // and must be reported as a reading error instead.
    const Case cases[] = {
        {{.body = "not json"}, "error decoding response body: "},
        {{.body = ""}, "error decoding response body: "},
        {{.body = R"({"user":)"}, "error decoding response body: "},
        {{.body = R"({"user":{"email":"a@example.com"}})", .cut_after = 9}, "error reading response body: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.body);
        cloud.script("/v1/me", c.reply, 1);
        const std::string error = me_error();
        EXPECT_TRUE(error.starts_with(c.error_start)) << error;
    }
    EXPECT_TRUE(tc::load_session().has_value());
}

TEST_F(CloudClient, AnEmptySuccessOfAPostIsADecodingError) {
    sign_in();
    cloud.script("/v1/auth/logout", CloudReply{.body = ""});
    const auto answer = tc::authed_post("/v1/auth/logout", json::Object{});
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error().starts_with("error decoding response body: ")) << answer.error();
}

TEST_F(CloudClient, ARejectedTokenSignsOutLocally) {
    sign_in();
    // A cached account must be there first, or the check that me() is empty afterwards would prove
    // nothing.
    tc::set_me(json::Value("account"));
    cloud.script("/v1/me", CloudReply{.status = 401, .body = R"({"error":"expired"})"});
    EXPECT_EQ(me_error(), "登录已失效，请重新登录");
    EXPECT_FALSE(std::filesystem::exists(home.file(tc::kSessionFile)));
    EXPECT_EQ(tc::load_session(), std::nullopt);
    EXPECT_FALSE(tc::me().has_value());
    const auto changed = home.sink->named("tiloma-auth-changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].payload, "false");
    EXPECT_EQ(changed[0].window, "");
    // Signed out now: the next call sends nothing.
    EXPECT_EQ(me_error(), "未登录");
    EXPECT_EQ(cloud.requests().size(), 1u);
}

TEST_F(CloudClient, ALateRejectionLeavesASessionStoredMeanwhile) {
    sign_in();
    tc::set_me(json::Value("account"));
    const tc::Session newer{"newer-token", "b@example.com", "u-2"};
    // The callback stores a different session while the old token's request is being answered. The
    // client therefore has to make sure that the rejected token is still the stored one before it
    // clears anything; a plain sign-out on 401 would throw away the new login.
    cloud.script("/v1/me", CloudReply{.status = 401,
                                      .body = R"({"error":"expired"})",
                                      .on_request = [&] { ASSERT_TRUE(tc::store_session(newer).ok()); }});
    EXPECT_EQ(me_error(), "登录已失效，请重新登录");
    EXPECT_EQ(tc::load_session(), newer);
    EXPECT_EQ(home.read(tc::kSessionFile), R"({"token":"newer-token","email":"b@example.com","userId":"u-2"})");
    ASSERT_TRUE(tc::me().has_value());
    EXPECT_EQ(json::write_compact(*tc::me()), R"("account")");
    EXPECT_TRUE(home.sink->named("tiloma-auth-changed").empty());
}

TEST_F(CloudClient, ARedirectToAnotherHostGetsNoToken) {
    sign_in();
    test_support::HttpServer other([](const test_support::HttpRequest&) {
        return test_support::HttpResponse{.headers = {{"Content-Type", "application/json"}}, .body = R"({"moved":true})"};
    });
    // The redirect is followed and its answer returned, but the Authorization header must not
    // travel on to the second server.
    cloud.script("/v1/me", CloudReply{.status = 302, .headers = {{"Location", other.url("/v1/me")}}});
    auto answer = tc::authed_get("/v1/me");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(json::write_compact(*answer), R"({"moved":true})");
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(other.requests()[0].header("Authorization"), nullptr);

    // The script is keyed by the path without its query. A redirect from http to a file address is
    // not followed and shows up as a connection failure.
    cloud.script("/v1/memory/items", CloudReply{.status = 302, .headers = {{"Location", "file:///etc/passwd"}}});
    auto refused = tc::authed_get("/v1/memory/items?since=0");
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().starts_with("连接 tiloma Cloud 失败：")) << refused.error();
}

TEST_F(CloudClient, NoTokenGoesOverPlainHttpOffThisMachine) {
    sign_in();
    // The expected text differs from the connection failure message, which shows that the address
    // is judged before a connection is tried.
    test_support::ScopedEnv base("TILOMA_API_BASE", "http://cloud.example.invalid");
    EXPECT_EQ(me_error(),
              "tiloma Cloud 地址不安全：登录凭据不会通过未加密的 http 发往 cloud.example.invalid，请改用 https 地址");
    EXPECT_TRUE(tc::load_session().has_value());
}

TEST(CloudBearerTarget, PlainHttpOnlyToThisMachine) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://cloud.example/v1/me", true},
        {"HTTPS://cloud.example", true},
        {"http://localhost:8787/v1/me", true},
        {"http://LOCALHOST/v1/me", true},
        {"http://127.0.0.1/v1/me", true},
        {"http://127.8.9.10:1/x", true},
        {"http://[::1]:9/x", true},
        {"http://user:pw@127.0.0.1:9/x", true},
        {"http://cloud.example/v1/me", false},
        {"HTTP://cloud.example", false},
        {"http://10.0.0.1/v1/me", false},
        {"http://127.0.0.1.evil.example/x", false},
        {"http://127.0.0.1@evil.example/x", false},
        {"http://evil.example#@127.0.0.1/x", false},
        {"http://localhost.evil.example/x", false},
        {"http://128.0.0.1/x", false},
        {"http:cloud.example", false},
        {"http://", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tc::check_bearer_target(c.url).ok(), c.allowed) << c.url;
    }
}

// Status and error code are weighed in a fixed order: 401 comes first, even with quota_exceeded in
// the body; then 402, or quota_exceeded under another status; then 429; then the general text with
// the status number. So 429 with quota_exceeded reads as a used-up quota, not as too many
// requests.
TEST(CloudApiError, TextForEachAnswer) {
    const std::string page = "<html>" + repeat("页面", 2497);  // 5000 characters
    // The cut counts characters, not bytes: 6 for the tag plus 97 times 2 make 200, which is 588
    // bytes of UTF-8.
    const std::string first_200 = "<html>" + repeat("页面", 97);
    struct Case {
        long status;
        std::optional<std::string> content_type;
        std::string body;
        std::string text;
        // When set, the body counts as incomplete and its text is left out of the message.
        bool body_broken = false;
    };
    // An error member is used if it is a string, and the last one wins among duplicates. An object
    // or null there makes the raw body appear, outer spaces included. In the charset rows a known
    // name is applied, and an unknown or malformed one falls back to UTF-8. A byte that is not
    // UTF-8 becomes U+FFFD.
    const Case cases[] = {
        {401, "application/json", R"({"error":"whatever"})", "登录已失效，请重新登录"},
        {402, "application/json", R"({"error":"pay"})", std::string(tc::kQuotaExceeded)},
        {429, "application/json", R"({"error":"quota_exceeded"})", std::string(tc::kQuotaExceeded)},
        {500, "application/json", R"({"error":"quota_exceeded"})", std::string(tc::kQuotaExceeded)},
        {401, "application/json", R"({"error":"quota_exceeded"})", "登录已失效，请重新登录"},
        {429, "application/json", R"({"error":"slow down"})", "请求太频繁，请稍后再试"},
        {500, "application/json", R"({"error":"db down"})", "服务器返回 500：db down"},
        {503, "text/html", page, "服务器返回 503：" + first_200},
        {400, "application/json", R"( {"error":{"code":"nested"}} )", R"(服务器返回 400： {"error":{"code":"nested"}} )"},
        {400, "application/json", R"({"error":null})", R"(服务器返回 400：{"error":null})"},
        {500, "application/json", R"({"error":"a","error":"b"})", "服务器返回 500：b"},
        {500, "application/json", "[1]", "服务器返回 500：[1]"},
        {418, std::nullopt, "", "服务器返回 418："},
        {500, "application/json", R"({"error":"lost"})", "服务器返回 500：", true},
        {500, "text/plain; charset=gbk", "\xD3\xE0\xB6\xEE\xB2\xBB\xD7\xE3", "服务器返回 500：余额不足"},
        {500, "text/plain; charset=\"GB2312\"", "\xD3\xE0\xB6\xEE", "服务器返回 500：余额"},
        {500, "text/plain; charset=gbk", "\xFF\xFE\x19\x95\xEF\x8B", "服务器返回 500：错误"},
        {500, "text/plain; charset=x-unknown", "\xE9\x94\x99", "服务器返回 500：错"},
        {500, "text/plain; charset=gbk\x01", "\xE9\x94\x99", "服务器返回 500：错"},
        {500, "application/json", "a\xFF", "服务器返回 500：a\uFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 40));
        http::Response response;
        response.status = c.status;
        response.content_type = c.content_type;
        response.body = c.body;
        if (c.body_broken) response.body_error = "connection reset";
        EXPECT_EQ(tc::api_error(response), c.text);
    }
}

TEST_F(CloudClient, ErrorBodiesAreDecodedByTheirCharset) {
    sign_in();
    cloud.script("/v1/me", CloudReply{.status = 500,
                                      .body = "\xD3\xE0\xB6\xEE\xB2\xBB\xD7\xE3",
                                      .content_type = "text/plain; charset=gbk"},
                 1);
    EXPECT_EQ(me_error(), "服务器返回 500：余额不足");
    // FF FE marks little-endian UTF-16 and overrides the gbk of the header, so 19 95 is read as
    // U+9519 and EF 8B as U+8BEF.
    cloud.script("/v1/me", CloudReply{.status = 503,
                                      .body = std::string("\xFF\xFE\x19\x95\xEF\x8B", 6),
                                      .content_type = "text/plain; charset=gbk"},
                 1);
    EXPECT_EQ(me_error(), "服务器返回 503：错误");
}

TEST_F(CloudClient, TheTokenIsNeverLogged) {
    // Both captures are installed before sign_in, so lines written during the sign-in are searched
    // as well.
    test_support::CapturedLogger cloud_log("commands::tiloma_cloud");
    test_support::CapturedLogger root_log;
    const std::string token = sign_in();
    tc::set_client_settings({std::chrono::milliseconds(300)});
    cloud.script("/v1/memory/items", CloudReply{.stall = true});
    (void)tc::authed_get("/v1/memory/items?since=0");
    // Has to come second: this 401 ends the session, and a later call would stop before sending.
    cloud.script("/v1/me", CloudReply{.status = 401, .body = R"({"error":"expired"})"});
    (void)tc::authed_get("/v1/me");
    // Without a logged line the search below would pass on nothing.
    EXPECT_FALSE(cloud_log.lines().empty());
    for (auto* log : {&cloud_log, &root_log}) {
        for (const auto& [level, line] : log->lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
    }
}

}  // namespace
