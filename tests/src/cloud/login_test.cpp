/*
 * Tests signing in through the browser: a login URL is made with a fresh state id, and a tiloma
 * link comes back with that id and a token. Completing it stores the session, raises the main
 * window, tells the pages by events, and makes the cloud the default model provider if the current
 * choice is incomplete. The pending id is used up by the first link to the auth target, so a URL
 * has to be made before a link can succeed. Some tests call finish_login and
 * make_cloud_default_provider directly.
 */
#include "cloud/login.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/app_config.h"
#include "llm/config/catalogue.h"
#include "support/cloud_account.h"
#include "support/fake_windows.h"
#include "support/spdlog_capture.h"
#include "utils/file.h"

namespace {

namespace tc = commands::tiloma_cloud;
using test_support::CloudReply;

class CloudLogin : public test_support::CloudAccountTest {
protected:
    CloudLogin() {
        // The login state is not part of the fixture object, so it is cleared here and in the
        // destructor; an id left over from one test could otherwise be accepted in the next.
        tc::detail::reset_login_state();
        main_window = windows.add("main");
    }
    ~CloudLogin() override { tc::detail::reset_login_state(); }

    // The state id of a new login URL.
    static std::string new_state() {
        // Replaces the pending state: an id from an earlier call is no longer accepted.
        const std::string url = tc::desktop_login_url();
        // 6 is the length of "state=". Taking the rest of the string works because state is the
        // last parameter.
        return url.substr(url.find("state=") + 6);
    }

    void open(const std::string& link) { tc::handle_deep_link(target, link); }

    // Declared before target, which is given its address; members are built in this order and
    // destroyed in reverse.
    test_support::FakeWindows windows;
    std::shared_ptr<test_support::FakeWindow> main_window;
    // Completions run at once, so each link's effect is there when open returns.
    tc::DeepLinkTarget target{services, events, &windows, [](std::function<void()> task) { task(); }};
};

TEST_F(CloudLogin, TheLoginUrlCarriesANewStateId) {
    test_support::ScopedEnv web("TILOMA_WEB_BASE", nullptr);
    const std::string first = tc::desktop_login_url();
    const std::string second = tc::desktop_login_url();
    const std::string prefix = "http://localhost:4321/login?desktop=1&state=";
    ASSERT_TRUE(first.starts_with(prefix)) << first;
    EXPECT_EQ(first.size(), prefix.size() + 36);
    EXPECT_NE(first, second);
}

TEST_F(CloudLogin, TheWebBase) {
    struct Case {
        const char* web;  // TILOMA_WEB_BASE; null: unset
        const char* api;  // TILOMA_API_BASE
        std::string base;
    };
    // A TILOMA_WEB_BASE with visible text wins, after outer blanks and trailing slashes are
    // removed. If it is unset, blank or not valid UTF-8, the API address decides: a local API
    // pairs with the local web server on port 4321, the remote one with the built-in default.
    const Case cases[] = {
        {nullptr, "http://localhost:8787", "http://localhost:4321"},
        {nullptr, "http://127.0.0.1:9", "http://localhost:4321"},
        {nullptr, "https://api.example", std::string(llm::config::default_cloud_web_base())},
        {"  https://web.example// \t", "https://api.example", "https://web.example"},
        {"https://web.example", "http://localhost:8787", "https://web.example"},
        {" \t ", "http://localhost:8787", "http://localhost:4321"},
        {"\xFF", "https://api.example", std::string(llm::config::default_cloud_web_base())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.web ? c.web : "(unset)") + " " + c.api);
        test_support::ScopedEnv web("TILOMA_WEB_BASE", c.web);
        test_support::ScopedEnv api("TILOMA_API_BASE", c.api);
        EXPECT_EQ(tc::web_base(), c.base);
        EXPECT_TRUE(tc::desktop_login_url().starts_with(c.base + "/login?desktop=1&state="));
    }
    EXPECT_TRUE(std::string(llm::config::default_cloud_web_base()).starts_with("https://"));
}

TEST_F(CloudLogin, ALinkWithThePendingStateSignsIn) {
    const std::string token = cloud.add_account("b@example.com", "u-9");
    open("tiloma://auth?token=" + token + "&state=" + new_state());
    // The link brings neither email nor user id. The email is filled in from the account, while
    // the id stays empty.
    EXPECT_EQ(tc::load_session(), (tc::Session{token, "b@example.com", ""}));
    EXPECT_EQ(main_window->requests(), (std::vector<std::string>{"show", "focus"}));
    // The vector comparison fixes the order too: the configuration event comes before the sign-in
    // event.
    EXPECT_EQ(event_names(), (std::vector<std::string>{"tiloma-config-updated null", "tiloma-auth-changed true"}));
    EXPECT_EQ(choice().provider_id, "tiloma");
    EXPECT_EQ(choice().model, "tiloma-default");
}

TEST_F(CloudLogin, SignInLinksAndWhatTheyDo) {
    const std::string token = cloud.add_account("b@example.com", "u-9");
    const std::string expired = "tiloma-auth-error \"" + std::string(tc::kExpiredLink) + "\"";
    struct Case {
        const char* name;
        // Opened in order after a first login URL: "<new>" makes another
        // login URL instead; in a link "<first>" is the first URL's state,
        // "<latest>" the state of the latest URL and "<token>" the token.
        std::vector<std::string> links;
        bool signed_in;
        std::vector<std::string> errors;  // the "tiloma-auth-error" events
    };
    // A link to the auth target uses up the pending state even when its token or state is missing;
    // it does so silently, and the next link reports the expired state. Links with another scheme,
    // another target or an unparsable address leave it pending. A second login URL replaces the
    // first id. With two token parameters the last one is taken.
    const Case cases[] = {
        {"the pending state", {"tiloma://auth?token=<token>&state=<first>"}, true, {}},
        {"the same link twice", {"tiloma://auth?token=<token>&state=<first>", "tiloma://auth?token=<token>&state=<first>"},
         true, {expired}},
        {"the newest state", {"<new>", "tiloma://auth?token=<token>&state=<latest>"}, true, {}},
        {"an older state", {"<new>", "tiloma://auth?token=<token>&state=<first>"}, false, {expired}},
        {"no query clears the state", {"tiloma://auth", "tiloma://auth?token=<token>&state=<first>"}, false, {expired}},
        {"no state clears it", {"tiloma://auth?token=<token>", "tiloma://auth?token=<token>&state=<first>"}, false,
         {expired}},
        {"another scheme keeps it", {"https://auth?token=<token>&state=<first>", "tiloma://auth?token=<token>&state=<first>"},
         true, {}},
        {"another target keeps it",
         {"tiloma://other?token=<token>&state=<first>", "tiloma://auth/x?token=<token>&state=<first>",
          "tiloma://auth?token=<token>&state=<first>"},
         true, {}},
        {"no URL keeps it", {"tiloma://a b?token=<token>&state=<first>", "tiloma://auth/?token=<token>&state=<first>"},
         true, {}},
        {"tiloma:auth", {"tiloma:auth?state=<first>&token=<token>"}, true, {}},
        {"a wrong state", {"tiloma://auth?token=<token>&state=x"}, false, {expired}},
        {"no token clears it", {"tiloma://auth?state=<first>", "tiloma://auth?token=<token>&state=<first>"}, false,
         {expired}},
        {"the last token counts", {"tiloma://auth?token=bad&token=<token>&state=<first>"}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case begins signed out, with no pending state and no recorded events. The first id
        // has to be made after the reset, which would discard it.
        ASSERT_TRUE(tc::store_session(std::nullopt).ok());
        tc::detail::reset_login_state();
        events.clear();
        const std::string first = new_state();
        std::string latest = first;
        for (std::string link : c.links) {
            if (link == "<new>") {
                latest = new_state();
                continue;
            }
            for (const auto& [mark, value] :
                 {std::pair<std::string, std::string>{"<first>", first}, {"<latest>", latest}, {"<token>", token}}) {
                for (std::size_t at = link.find(mark); at != std::string::npos; at = link.find(mark)) {
                    link.replace(at, mark.size(), value);
                }
            }
            open(link);
        }
        EXPECT_EQ(tc::load_session().has_value(), c.signed_in);
        if (c.signed_in) {
            EXPECT_EQ(tc::load_session()->token, token);
        }
        std::vector<std::string> errors;
        for (const std::string& name : event_names()) {
            if (name.starts_with("tiloma-auth-error")) errors.push_back(name);
        }
        EXPECT_EQ(errors, c.errors);
    }
}

TEST_F(CloudLogin, TheLinkDecodesItsQueryAsAForm) {
    const std::string token = cloud.add_account("c@example.com", "a b+c/d");  // "tok-1-a b+c/d"
    // In form decoding + is a space and %2B a plus, and lower-case hex digits work too, so
    // a+b%2Bc%2fd becomes "a b+c/d". Plain percent-decoding would keep the first + and yield a
    // different token. The link also shows that auth/ with a slash and state ahead of token are
    // accepted.
    open("tiloma://auth/?state=" + new_state() + "&token=tok-1-a+b%2Bc%2fd");
    ASSERT_TRUE(tc::load_session().has_value());
    EXPECT_EQ(tc::load_session()->token, token);
}

TEST_F(CloudLogin, NeitherTheLinkNorItsTokenIsLogged) {
    test_support::CapturedLogger log("commands::tiloma_cloud");
    const std::string token = cloud.add_account("b@example.com", "u-9");
    const std::string state = new_state();
    // One link is refused and the next carries the pending id, so the lines of both routes are
    // searched.
    open("tiloma://auth?token=" + token + "&state=wrong");
    open("tiloma://auth?token=" + token + "&state=" + state);
    EXPECT_TRUE(log.has(spdlog::level::warn, "[tiloma] deep link state mismatch, ignoring"));
    for (const auto& [level, line] : log.lines()) {
        EXPECT_EQ(line.find(token), std::string::npos) << line;
        EXPECT_EQ(line.find("tiloma://"), std::string::npos) << line;
    }
}

TEST_F(CloudLogin, AFailedCompletionIsReportedToThePages) {
    const std::string token = cloud.add_account("b@example.com", "u-9");
    std::filesystem::create_directories(home.file(tc::kSessionFile));  // the session cannot be written
    open("tiloma://auth?token=" + token + "&state=" + new_state());
    const auto errors = events.named("tiloma-auth-error");
    ASSERT_EQ(errors.size(), 1u);
    // A message other than the expired one shows that the state was accepted and the completion
    // itself failed.
    EXPECT_NE(errors[0].payload, "\"" + std::string(tc::kExpiredLink) + "\"");
    EXPECT_TRUE(events.named("tiloma-auth-changed").empty());
    // The provider is left alone: a sign-in whose session cannot be stored must not switch the
    // default to the cloud.
    EXPECT_EQ(choice().provider_id, "");
}

TEST_F(CloudLogin, TheAccountFillsAnEmptyEmailAndAFailedRefreshKeepsTheSignIn) {
    const std::string token = cloud.add_account("me@example.com", "u-1");
    auto status = tc::finish_login(services, events, token, json::Value(nullptr));
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(tc::load_session(), (tc::Session{token, "me@example.com", ""}));
    EXPECT_EQ(status->email, "me@example.com");

    // An e-mail address given with the user stays.
    const std::string other = cloud.add_account("server@example.com", "u-2");
    // The id is a number here and is not taken over as user id; the string id u-1 further down is.
    ASSERT_TRUE(tc::finish_login(services, events, other, *json::parse(R"({"email":"given@example.com","id":7})")).ok());
    EXPECT_EQ(tc::load_session(), (tc::Session{other, "given@example.com", ""}));

    cloud.script("/v1/me", CloudReply{.status = 500, .body = R"({"error":"down"})"});
    // Drops the cached account, so a filled me could only come from the refresh. That fails with
    // 500 here, and the sign-in still stands, with a blank email.
    tc::set_me(std::nullopt);
    auto kept = tc::finish_login(services, events, token, *json::parse(R"({"id":"u-1"})"));
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_TRUE(kept->logged_in);
    EXPECT_EQ(kept->email, "");
    EXPECT_FALSE(kept->me.has_value());
    EXPECT_EQ(tc::load_session(), (tc::Session{token, "", "u-1"}));
}

TEST_F(CloudLogin, ATokenTheServerRejectsIsNoSignIn) {
    test_support::CapturedLogger log("commands::tiloma_cloud");
    // Unlike the 500 above, a 401 on the refresh undoes the sign-in: no session, no provider
    // change, and the pages hear false.
    auto status = tc::finish_login(services, events, "unknown-token", json::Value(nullptr));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "登录已失效，请重新登录");
    EXPECT_EQ(tc::load_session(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(home.file(tc::kSessionFile)));
    EXPECT_EQ(choice().provider_id, "");
    EXPECT_FALSE(std::filesystem::exists(config_file()));
    EXPECT_EQ(event_names(), std::vector<std::string>{"tiloma-auth-changed false"});
    EXPECT_FALSE(log.has(spdlog::level::info, "[tiloma] signed in"));

    // Through the browser the pages hear why.
    events.clear();
    // The refusal is passed on with its own text, not replaced by the expired-link message.
    open("tiloma://auth?token=unknown-token&state=" + new_state());
    EXPECT_EQ(event_names(), (std::vector<std::string>{"tiloma-auth-changed false",
                                                       "tiloma-auth-error \"登录已失效，请重新登录\""}));
}

TEST_F(CloudLogin, TheCloudBecomesTheDefaultOfAnIncompleteChoiceOnly) {
    struct Case {
        config::GlobalLlmConfig before;
        config::GlobalLlmConfig after;
        bool written;
    };
    // A choice counts as complete when provider and model are both set; with either one empty,
    // both are replaced. So openai without a model becomes tiloma with tiloma-default. The other
    // three settings carry over, including an unset last one.
    const Case cases[] = {
        {{"openai", "gpt-x", 512, 0.2f, false}, {"openai", "gpt-x", 512, 0.2f, false}, false},
        {{"openai", "", 512, 0.2f, false}, {"tiloma", "tiloma-default", 512, 0.2f, false}, true},
        {{"", "gpt-x", 2048, 0.9f, std::nullopt}, {"tiloma", "tiloma-default", 2048, 0.9f, std::nullopt}, true},
        {{"", "", 1024, 0.7f, true}, {"tiloma", "tiloma-default", 1024, 0.7f, true}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before.provider_id + "/" + c.before.model);
        std::filesystem::remove(config_file());
        events.clear();
        choice() = c.before;
        tc::make_cloud_default_provider(services, events);
        EXPECT_EQ(choice(), c.after);
        EXPECT_EQ(std::filesystem::exists(config_file()), c.written);
        EXPECT_EQ(event_names(), c.written ? std::vector<std::string>{"tiloma-config-updated null"}
                                           : std::vector<std::string>{});
        if (!c.written) continue;
        // Read back from disk, since the choice in memory could be right while the file is not.
        auto stored = json::from_text<config::AppConfig>(*utils::read_file(config_file()));
        ASSERT_TRUE(stored.ok()) << stored.error();
        EXPECT_EQ(stored->global_model_config.llm, c.after);
        struct stat info{};
        ASSERT_EQ(::stat(config_file().c_str(), &info), 0);
        // The mask drops the file type bits; what remains must be read and write for the owner
        // alone.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
}

TEST_F(CloudLogin, AConfigThatCannotBeWrittenKeepsTheChoiceInMemory) {
    test_support::CapturedLogger log("commands::tiloma_cloud");
    // A directory at the file's path makes the write fail.
    std::filesystem::create_directories(config_file());
    tc::make_cloud_default_provider(services, events);
    EXPECT_EQ(choice().provider_id, "tiloma");
    // The event still goes out, because the choice in memory did change.
    EXPECT_EQ(event_names(), std::vector<std::string>{"tiloma-config-updated null"});
    bool warned = false;
    for (const auto& [level, line] : log.lines()) {
        // Matches just the start, since the reason that follows depends on the failure.
        warned = warned || (level == spdlog::level::warn && line.starts_with("[tiloma] could not save config: "));
    }
    EXPECT_TRUE(warned);
}

}  // namespace
