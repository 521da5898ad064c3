#include "commands/tiloma_cloud.h"

#include <gtest/gtest.h>

#include "cloud/account.h"
#include "config/settings.h"
#include "src/dispatcher/harness.h"
#include "support/cloud_account.h"
#include "support/spdlog_capture.h"

namespace {

namespace tc = commands::tiloma_cloud;
using test_support::CloudReply;

class TilomaCloudCommands : public test_support::CloudAccountTest {};

TEST_F(TilomaCloudCommands, SignedOutStatus) {
    EXPECT_EQ(json::to_compact(tc::tiloma_auth_status()),
              R"({"loggedIn":false,"email":"","me":null,"apiBase":")" + cloud.base() + R"("})");
    auto me = tc::tiloma_me();
    ASSERT_TRUE(me.ok());
    EXPECT_EQ(json::to_compact(*me), json::to_compact(tc::tiloma_auth_status()));
    EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(TilomaCloudCommands, MeRefreshesTheAccount) {
    sign_in("a@example.com", "u-1");
    EXPECT_FALSE(tc::tiloma_auth_status().me.has_value());
    auto me = tc::tiloma_me();
    ASSERT_TRUE(me.ok()) << me.error();
    EXPECT_EQ(json::to_compact(*me), R"({"loggedIn":true,"email":"a@example.com","me":)"
                                     R"({"plan":"free","user":{"email":"a@example.com","id":"u-1"}},"apiBase":")" +
                                         cloud.base() + R"("})");
    // A failed refresh keeps the account and fails the command.
    cloud.script("/v1/me", CloudReply{.status = 500, .body = R"({"error":"down"})"});
    EXPECT_EQ(tc::tiloma_me().error(), "服务器返回 500：down");
    EXPECT_EQ(json::to_compact(tc::tiloma_auth_status()), json::to_compact(*me));
}

TEST_F(TilomaCloudCommands, MeAnsweredUnauthorizedSignsOut) {
    sign_in();
    cloud.script("/v1/me", CloudReply{.status = 401, .body = R"({"error":"expired"})"});
    EXPECT_EQ(tc::tiloma_me().error(), "登录已失效，请重新登录");
    EXPECT_FALSE(std::filesystem::exists(home.file(tc::kSessionFile)));
    EXPECT_FALSE(tc::tiloma_auth_status().logged_in);
    EXPECT_EQ(event_names(), std::vector<std::string>{"tiloma-auth-changed false"});
}

TEST_F(TilomaCloudCommands, LogoutTellsTheServerAndForgetsTheSession) {
    const std::string token = sign_in();
    ASSERT_TRUE(tc::tiloma_me().ok());
    ASSERT_TRUE(tc::tiloma_logout(services, events).ok());
    const auto sent = cloud.requests("/v1/auth/logout");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, "{}");
    EXPECT_FALSE(cloud.accepts(token));
    EXPECT_FALSE(std::filesystem::exists(home.file(tc::kSessionFile)));
    EXPECT_FALSE(tc::me().has_value());
    EXPECT_EQ(event_names(), std::vector<std::string>{"tiloma-auth-changed false"});
    EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(TilomaCloudCommands, LogoutOfflineStillSignsOut) {
    sign_in();
    tc::set_me(json::Value("account"));
    test_support::ScopedEnv closed("TILOMA_API_BASE", test_support::closed_url("").c_str());
    ASSERT_TRUE(tc::tiloma_logout(services, events).ok());
    EXPECT_EQ(tc::load_session(), std::nullopt);
    EXPECT_FALSE(tc::me().has_value());
    EXPECT_EQ(event_names(), std::vector<std::string>{"tiloma-auth-changed false"});
}

TEST_F(TilomaCloudCommands, LogoutAnsweredUnauthorizedSendsTheChangeTwice) {
    sign_in();
    cloud.script("/v1/auth/logout", CloudReply{.status = 401, .body = R"({"error":"expired"})"});
    ASSERT_TRUE(tc::tiloma_logout(services, events).ok());
    // One from the local sign-out, one from the command.
    EXPECT_EQ(event_names(), (std::vector<std::string>{"tiloma-auth-changed false", "tiloma-auth-changed false"}));
}

TEST_F(TilomaCloudCommands, SignedOutLogoutSendsNothing) {
    ASSERT_TRUE(tc::tiloma_logout(services, events).ok());
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_EQ(event_names(), std::vector<std::string>{"tiloma-auth-changed false"});
}

TEST_F(TilomaCloudCommands, LogoutClearsACloudChoiceAndWritesConfig) {
    sign_in();
    choice() = {"tiloma", "tiloma-default", 2048, 0.3f, true};
    ASSERT_TRUE(tc::tiloma_logout(services, events).ok());
    EXPECT_EQ(choice(), (config::GlobalLlmConfig{"", "", 2048, 0.3f, true}));
    auto written = utils::read_file(config_file());
    ASSERT_TRUE(written.ok()) << written.error();
    auto stored = json::from_text<config::AppConfig>(*written);
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(stored->global_model_config.llm, choice());
    EXPECT_EQ(event_names(), (std::vector<std::string>{"tiloma-config-updated null", "tiloma-auth-changed false"}));
}

TEST_F(TilomaCloudCommands, LogoutKeepsAnotherProvidersChoice) {
    sign_in();
    choice() = {"openai", "gpt", 1024, 0.7f, std::nullopt};
    ASSERT_TRUE(tc::tiloma_logout(services, events).ok());
    EXPECT_EQ(choice().provider_id, "openai");
    EXPECT_FALSE(std::filesystem::exists(config_file()));
    EXPECT_EQ(event_names(), std::vector<std::string>{"tiloma-auth-changed false"});
}

TEST_F(TilomaCloudCommands, AFailedConfigWriteStillTellsThePagesTheSessionIsGone) {
    sign_in();
    choice() = {"tiloma", "tiloma-default", 1024, 0.7f, true};
    std::filesystem::create_directories(config_file());
    const auto logged_out = tc::tiloma_logout(services, events);
    ASSERT_FALSE(logged_out.ok());
    EXPECT_TRUE(logged_out.error().starts_with("Failed to write config: ")) << logged_out.error();
    EXPECT_EQ(tc::load_session(), std::nullopt);
    EXPECT_EQ(event_names(), std::vector<std::string>{"tiloma-auth-changed false"});
}

TEST_F(TilomaCloudCommands, LogoutWithoutADataFolderChangesNothing) {
    sign_in();
    choice() = {"tiloma", "tiloma-default", 1024, 0.7f, true};
    commands::tiloma_settings::detail::reset();
    EXPECT_EQ(tc::tiloma_logout(services, events).error(), "app data dir not initialised");
    EXPECT_TRUE(tc::load_session().has_value());
    EXPECT_EQ(choice().provider_id, "tiloma");
    EXPECT_TRUE(events.events().empty());
}

TEST_F(TilomaCloudCommands, TheDispatcherAnswersThem) {
    test_support::DispatchHarness app;
    EXPECT_EQ(app.answer_text("tiloma_auth_status"), json::to_compact(tc::status()));
    EXPECT_EQ(app.answer_text("tiloma_me"), json::to_compact(tc::status()));
    sign_in();
    EXPECT_EQ(app.answer_text("tiloma_logout"), "null");
    EXPECT_EQ(app.events.named("tiloma-auth-changed").size(), 1u);
    EXPECT_FALSE(tc::status().logged_in);
}

TEST_F(TilomaCloudCommands, TheLanguageModelGetsTheSessionToken) {
    auto signed_out = tc::cloud_credentials();
    ASSERT_TRUE(signed_out.has_value());
    EXPECT_EQ(signed_out->base_url, cloud.base() + "/v1/llm");
    EXPECT_EQ(signed_out->token, std::nullopt);

    const std::string token = sign_in();
    EXPECT_EQ(tc::cloud_credentials()->token, token);

    test_support::CapturedLogger log("commands::tiloma_cloud");
    test_support::ScopedEnv base("TILOMA_API_BASE", "http://cloud.example.invalid/");
    auto plain = tc::cloud_credentials();
    EXPECT_EQ(plain->base_url, "http://cloud.example.invalid/v1/llm");
    EXPECT_EQ(plain->token, std::nullopt);
    for (const auto& [level, line] : log.lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

}  // namespace

namespace {

class TilomaSignInCommands : public TilomaCloudCommands {
protected:
    // A code the server mailed to the address.
    std::string code_for(const std::string& email) {
        EXPECT_TRUE(tc::tiloma_auth_start(email).ok());
        return cloud.code_for(email).value_or("");
    }
};

TEST_F(TilomaSignInCommands, StartSendsTheTrimmedAddressWithoutAToken) {
    sign_in();
    auto answer = tc::tiloma_auth_start(" \t a@example.com\n");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(json::write_compact(*answer), R"({"devCode":")" + *cloud.code_for("a@example.com") + R"(","ok":true})");
    const auto sent = cloud.requests("/v1/auth/email/start");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"email":"a@example.com"})");
    EXPECT_EQ(sent[0].header("Authorization"), nullptr);
    EXPECT_EQ(*sent[0].header("Content-Type"), "application/json");
}

TEST_F(TilomaSignInCommands, StartRefusesAnAddressWithoutAnAt) {
    for (const char* email : {"", " \t", "a.example.com", "\u3000"}) {
        EXPECT_EQ(tc::tiloma_auth_start(email).error(), "邮箱格式不对") << email;
    }
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_TRUE(tc::tiloma_auth_start("@").ok());
    EXPECT_EQ(cloud.requests().size(), 1u);
}

TEST_F(TilomaSignInCommands, StartPassesTheServersRefusalOn) {
    sign_in();
    cloud.script("/v1/auth/email/start", CloudReply{.status = 429, .body = R"({"error":"slow"})"}, 1);
    EXPECT_EQ(tc::tiloma_auth_start("a@example.com").error(), "请求太频繁，请稍后再试");
    cloud.script("/v1/auth/email/start", CloudReply{.status = 401, .body = "{}"}, 1);
    EXPECT_EQ(tc::tiloma_auth_start("a@example.com").error(), "登录已失效，请重新登录");
    EXPECT_TRUE(tc::load_session().has_value());
}

TEST_F(TilomaSignInCommands, VerifySignsInWithTheTrimmedCode) {
    const std::string code = code_for("a@example.com");
    auto status = tc::tiloma_auth_verify(services, events, " a@example.com ", "\t" + code + " ");
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_TRUE(status->logged_in);
    EXPECT_EQ(status->email, "a@example.com");
    const auto sent = cloud.requests("/v1/auth/email/verify");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"code":")" + code + R"(","email":"a@example.com"})");
    EXPECT_EQ(sent[0].header("Authorization"), nullptr);
    const auto session = tc::load_session();
    ASSERT_TRUE(session.has_value());
    EXPECT_TRUE(cloud.accepts(session->token));
    EXPECT_TRUE(session->user_id.starts_with("u-")) << session->user_id;
    EXPECT_EQ(event_names(), (std::vector<std::string>{"tiloma-config-updated null", "tiloma-auth-changed true"}));
}

TEST_F(TilomaSignInCommands, VerifyRefusalsKeepTheirTextsAndTheSession) {
    const std::string token = sign_in();
    struct Case {
        CloudReply reply;
        std::string error;
    };
    const Case cases[] = {
        {{.status = 401, .body = R"({"error":"invalid_code"})"}, "验证码不对或已过期"},
        {{.status = 400, .body = R"({"error":"bad"})"}, "验证码不对或已过期"},
        {{.status = 429, .body = R"({"error":"slow"})"}, "请求太频繁，请稍后再试"},
        {{.status = 402, .body = "{}"}, std::string(tc::kQuotaExceeded)},
        {{.status = 500, .body = R"({"error":"down"})"}, "服务器返回 500：down"},
        {{.body = R"({"user":{"email":"a@example.com"}})"}, "服务器没有返回 token"},
        {{.body = R"({"token":42})"}, "服务器没有返回 token"},
        {{.body = R"(["tok"])"}, "服务器没有返回 token"},
        {{.body = "tok"}, "error decoding response body: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.body);
        cloud.script("/v1/auth/email/verify", c.reply, 1);
        const auto verified = tc::tiloma_auth_verify(services, events, "a@example.com", "000000");
        ASSERT_FALSE(verified.ok());
        EXPECT_TRUE(verified.error().starts_with(c.error)) << verified.error();
        EXPECT_EQ(tc::load_session()->token, token);
    }
    EXPECT_TRUE(events.events().empty());
}

TEST_F(TilomaSignInCommands, VerifyTakesTheUserAsTheServerGivesIt) {
    struct Case {
        const char* user;  // the "user" member; null: none
        tc::Session session;
    };
    const Case cases[] = {
        // No user: the account's address from /v1/me fills the session.
        {nullptr, {"", "server@example.com", ""}},
        {R"({"email":"given@example.com","id":"u-7"})", {"", "given@example.com", "u-7"}},
        {R"({"email":"given@example.com","id":7})", {"", "given@example.com", ""}},
        {R"("someone")", {"", "server@example.com", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user ? c.user : "(none)");
        const std::string token = cloud.add_account("server@example.com", "u-1");
        std::string body = R"({"token":")" + token + "\"";
        if (c.user) body += std::string(R"(,"user":)") + c.user;
        cloud.script("/v1/auth/email/verify", CloudReply{.body = body + "}"}, 1);
        ASSERT_TRUE(tc::tiloma_auth_verify(services, events, "server@example.com", "1").ok());
        tc::Session expected = c.session;
        expected.token = token;
        EXPECT_EQ(tc::load_session(), expected);
    }
}

TEST_F(TilomaSignInCommands, TheDispatcherAnswersThem) {
    test_support::DispatchHarness app;
    const std::string url = app.answer_text("tiloma_desktop_login_url");
    EXPECT_TRUE(url.starts_with(R"("http://localhost:4321/login?desktop=1&state=)")) << url;
    EXPECT_EQ(app.answer_text("tiloma_auth_start", R"({"email":"x"})"), "error: 邮箱格式不对");
    const std::string code = code_for("d@example.com");
    const std::string status =
        app.answer_text("tiloma_auth_verify", R"({"email":"d@example.com","code":")" + code + "\"}");
    EXPECT_TRUE(status.starts_with(R"({"loggedIn":true,"email":"d@example.com",)")) << status;
    EXPECT_EQ(app.events.named("tiloma-auth-changed").size(), 1u);
}

}  // namespace
