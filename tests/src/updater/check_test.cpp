/*
 * Tests how an update check picks its address, compares versions, reads the server's answer and
 * records the outcome in a state file. The first three tests run single functions over tables of
 * cases. The state fixture then points the configuration folder at a temporary one, and the check
 * fixture derived from it adds a local HTTP server, whose address reaches the updater through an
 * environment variable. A check thus runs from request to saved state, and is judged by its
 * returned text and by the state read back.
 */
#include "updater/check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "json/write.h"
#include "support/gguf_writer.h"
#include "support/http_server.h"
#include "support/scoped_env.h"
#include "src/updater/update_fixtures.h"

namespace fs = std::filesystem;

namespace {

using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::HttpServer;
using test_support::ScopedEnv;

// Flattens the three outcomes into one string, so that a table can hold the expected result as
// plain text. The outer result is tested first, because the optional inside it exists only on
// success.
std::string text_of(const utils::Result<std::optional<updater::UpdateInfo>>& result) {
    if (!result) return "error: " + result.error();
    if (!*result) return "null";
    return json::to_compact(**result);
}

TEST(UpdateEndpoint, ChoosesTheVariableOrBuildsTheAddress) {
    struct Case {
        const char* update_url;
        const char* murvane_url;
        const char* api_base;
        std::string endpoint;
    };
    const std::string built = "https://updates.tiloma.example/v1/updates/linux/x86_64/0.1.0";
    const Case cases[] = {
        {nullptr, nullptr, nullptr, built},
        {"http://a.example/check", "http://b.example/", nullptr, "http://a.example/check"},
        {nullptr, "http://b.example/x", nullptr, "http://b.example/x"},
        {" http://a.example/raw ", nullptr, nullptr, " http://a.example/raw "},  // not trimmed
        {"   ", "http://b.example/x", nullptr, built},  // a blank first variable skips the second
        {nullptr, nullptr, "  https://base.example/// ", "https://base.example/v1/updates/linux/x86_64/0.1.0"},
        {nullptr, nullptr, " \t", built},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        // The guards live for one turn of the loop and cover all three variables, so neither an
        // earlier row nor the developer's own environment can decide a result.
        ScopedEnv update("TILOMA_UPDATE_URL", c.update_url);
        ScopedEnv murvane("MURVANE_UPDATE_URL", c.murvane_url);
        ScopedEnv base("TILOMA_API_BASE", c.api_base);
        EXPECT_EQ(updater::update_endpoint("0.1.0"), c.endpoint);
    }
}

TEST(UpdateVersion, ComparesTheNumericCoreThenThePreRelease) {
    struct Case {
        const char* current;
        const char* offered;
        bool newer;
    };
    // Parts compare as numbers, so 0.10.0 is newer than 0.9.0. A part that does not parse is left
    // out: 0.99999999999.0 shrinks to [0, 0], which is below [0, 1, 0]. With equal cores a release
    // beats its pre-release, beta.10 beats beta.2, a longer pre-release beats its own beginning,
    // and a number ranks below a word.
    const Case cases[] = {
        {"0.1.0", "0.2.0", true},
        {"0.1.0", "0.1", false},
        {"0.1.0", "0.1.0", false},
        {"0.1.0", "0.1.1", true},
        {"0.1.0", "0.1.0.1", true},
        {"0.9.0", "0.10.0", true},
        {"1.2.3", "1.2", false},
        {"0.1.0", "V1.0", false},  // "V1" is dropped: [0]
        {"0.1.0", "1.0", true},
        {"0.1.0", "+0.2.0", true},
        {"0.1.0", "0.99999999999.0", false},  // too large for 32 bits: dropped
        {"0.1.0", "0.1.0-beta.2", false},     // a pre-release of the running version
        {"0.1.0", "0.2.0-beta.1", true},
        {"0.1.0-beta.2", "0.1.0", true},
        {"0.1.0-beta.2", "0.1.0-beta.10", true},
        {"0.1.0-beta.10", "0.1.0-beta.2", false},
        {"0.1.0-beta.2", "0.1.0-beta.2", false},
        {"0.1.0-alpha", "0.1.0-beta", true},
        {"0.1.0-beta", "0.1.0-beta.1", true},
        {"0.1.0-1", "0.1.0-alpha", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.current) + " -> " + c.offered);
        EXPECT_EQ(updater::is_newer_version(c.current, c.offered), c.newer);
    }
}

// The version is judged first, so one that is not newer than 0.1.0 gives "null" even beside a
// broken url. A pub_date key hides date even when it is null. The top-level url and signature
// count only as a pair: with url "top" and no signature, the platform entry supplies both values,
// "p" and "ps".
TEST(UpdateResponse, ReadsTheOfferOrItsFault) {
    struct Case {
        const char* answer;
        std::string result;
    };
    const Case cases[] = {
        {R"([])", "error: update response has no version"},
        {R"({"version":2})", "error: update response has no version"},
        {R"({"version":"0.1","url":5})", "null"},  // nothing else is looked at
        {R"({"version":"0.1.0-beta.2","url":"u","signature":"s"})", "null"},
        {R"({"version":"vv0.2.0","url":"u","signature":"s"})",
         R"({"version":"0.2.0","currentVersion":"0.1.0","date":"","notes":null,"url":"u","signature":"s"})"},
        {R"({"version":"0.2.0","pub_date":null,"date":"2026-01-01","notes":"n","url":"u","signature":"s"})",
         R"({"version":"0.2.0","currentVersion":"0.1.0","date":"","notes":"n","url":"u","signature":"s"})"},
        {R"({"version":"0.2.0","date":"2026-01-01","notes":7,"url":"u","signature":"s"})",
         R"({"version":"0.2.0","currentVersion":"0.1.0","date":"2026-01-01","notes":null,"url":"u","signature":"s"})"},
        {R"({"version":"0.2.0","url":"top","platforms":{"linux-x86_64":{"url":"p","signature":"ps"}}})",
         R"({"version":"0.2.0","currentVersion":"0.1.0","date":"","notes":null,"url":"p","signature":"ps"})"},
        {R"({"version":"0.2.0","url":"top","signature":"ts","platforms":{"linux-x86_64":{"url":"p","signature":"ps"}}})",
         R"({"version":"0.2.0","currentVersion":"0.1.0","date":"","notes":null,"url":"top","signature":"ts"})"},
        {R"({"version":"0.2.0"})", "error: Platform linux-x86_64 not found in update response"},
        {R"({"version":"0.2.0","platforms":{"darwin-aarch64":{"url":"p","signature":"s"}}})",
         "error: Platform linux-x86_64 not found in update response"},
        {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"signature":"s"}}})", "error: platform entry has no url"},
        {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"p"}}})", "error: platform entry has no signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        const auto answer = json::parse(c.answer);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(text_of(updater::parse_update_response(*answer, "0.1.0")), c.result);
    }
}

// Members are initialised in the order of their declaration, so root_ has to stay ahead of config_
// and state_file_, which are built from it.
class UpdateStateTest : public ::testing::Test {
protected:
    std::string state_text() {
        std::ifstream in(state_file_);
        if (!in) return "<none>";
        return test_support::read_whole(state_file_);
    }
    // An output stream does not create folders, so the parent is made first. The stream is a
    // temporary that closes at the end of its statement, so the text is flushed before the updater
    // reads it.
    void write_state(const std::string& text) {
        fs::create_directories(state_file_.parent_path());
        std::ofstream(state_file_) << text;
    }

    fs::path root_ = test_support::temp_dir();
    ScopedEnv config_{"XDG_CONFIG_HOME", (root_ / "config").c_str()};
    ScopedEnv update_url_{"TILOMA_UPDATE_URL", nullptr};
    ScopedEnv murvane_url_{"MURVANE_UPDATE_URL", nullptr};
    fs::path state_file_ = root_ / "config" / "tiloma" / "User Data" / "update_state.json";
};

// Without a file, loading succeeds and gives the defaults. The text written next has shuffled keys
// and an unknown one; the reset writes the whole record anew, so the order is fixed, "extra" is
// gone and the count falls from 2 to 0 while the other values stay.
TEST_F(UpdateStateTest, WrittenWholeWithItsKeysInOrder) {
    const auto defaults = updater::load_update_state();
    ASSERT_TRUE(defaults) << defaults.error();
    EXPECT_EQ(json::to_compact(*defaults),
              R"({"lastCheckDate":"","lastVersionChecked":"","remindCountToday":0,"downloadedFile":null,"downloadComplete":false})");

    write_state(R"({"downloadComplete":true,"downloadedFile":"/tmp/u.tgz","remindCountToday":2,)"
                R"("lastVersionChecked":"0.0.9","lastCheckDate":"2026-03-01","extra":1})");
    ASSERT_TRUE(updater::reset_remind_count());
    EXPECT_EQ(state_text(),
              "{\n"
              "  \"lastCheckDate\": \"2026-03-01\",\n"
              "  \"lastVersionChecked\": \"0.0.9\",\n"
              "  \"remindCountToday\": 0,\n"
              "  \"downloadedFile\": \"/tmp/u.tgz\",\n"
              "  \"downloadComplete\": true\n"
              "}");
    // The mask keeps the nine read, write and execute bits. The file holds a path and dates of one
    // user, and the updater's rewrite leaves it readable by its owner alone.
    EXPECT_EQ(fs::status(state_file_).permissions() & fs::perms::all, fs::perms(0600));
}

// Follows the counter through two days: after the reset, two reminders on 2026-03-01 give 1 and 2,
// and the first on 2026-03-02 gives 1, because a date other than the stored one restarts the
// count. The new date is stored with it, or the next reminder of that day would start over too.
TEST_F(UpdateStateTest, TheReminderCountBelongsToItsDay) {
    write_state(R"({"lastCheckDate":"2026-03-01","lastVersionChecked":"","remindCountToday":5,"downloadComplete":false})");
    const auto missing = updater::load_update_state();
    ASSERT_TRUE(missing) << missing.error();  // downloadedFile may be left out

    write_state(R"({"lastCheckDate":"2026-03-01","lastVersionChecked":"","downloadComplete":false})");
    const auto broken = updater::load_update_state();
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Failed to parse update state: missing field `remindCountToday`"))
        << broken.error();
    // A broken file counts from the defaults and is written whole again.
    EXPECT_EQ(*updater::increment_remind_count("2026-03-01"), 1u);
    EXPECT_EQ(json::to_compact(*updater::load_update_state()),
              R"({"lastCheckDate":"2026-03-01","lastVersionChecked":"","remindCountToday":1,"downloadedFile":null,"downloadComplete":false})");

    ASSERT_TRUE(updater::reset_remind_count());
    EXPECT_EQ(*updater::increment_remind_count("2026-03-01"), 1u);
    EXPECT_EQ(*updater::increment_remind_count("2026-03-01"), 2u);
    EXPECT_EQ(*updater::increment_remind_count("2026-03-02"), 1u);
    EXPECT_EQ(updater::load_update_state()->last_check_date, "2026-03-02");
}

TEST_F(UpdateStateTest, PathAndFileErrors) {
    // A folder in this place makes reading fail even for root, whom permission bits would not
    // stop.
    fs::create_directories(state_file_);  // a folder where the file should be
    const auto unreadable = updater::load_update_state();
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "Failed to read update state: Is a directory");
    // The unreadable state does not end the reset: it goes on to the write, whose error is the one
    // reported.
    const auto unwritable = updater::reset_remind_count();
    ASSERT_FALSE(unwritable);
    EXPECT_TRUE(unwritable.error().starts_with("Failed to write update state: ")) << unwritable.error();
}

TEST_F(UpdateStateTest, TodaysDateIsLocalYearMonthDay) {
    const std::string today = updater::get_today_date_string();
    ASSERT_EQ(today.size(), 10u);
    EXPECT_EQ(today[4], '-');
    EXPECT_EQ(today[7], '-');
}

// The url_ guard is declared after server_ and so is destroyed first: the variable is put back
// before the server it names goes away.
class UpdateCheckTest : public UpdateStateTest {
protected:
    // Serves one answer to every check.
    void serve(HttpResponse response) {
        server_ = std::make_unique<HttpServer>([response](const HttpRequest&) { return response; });
        // Assignment alone would build the new guard first and then destroy the old one, whose
        // restore would overwrite the address just set.
        url_.reset();  // restores the variable before it is set again
        url_ = std::make_unique<ScopedEnv>("TILOMA_UPDATE_URL", server_->url("/v1/check").c_str());
    }
    std::string check(const char* today = "2026-03-02") { return text_of(updater::check_for_updates("en", today)); }

    std::unique_ptr<HttpServer> server_;
    std::unique_ptr<ScopedEnv> url_;
};

// A 204 answer counts as no offer. The stored day equals the day of the check, so the count of 3
// survives, and "0.0.9" stays because no version was named.
TEST_F(UpdateCheckTest, NoContentSavesTheDayAndKeepsTheLastVersion) {
    write_state(R"({"lastCheckDate":"2026-03-02","lastVersionChecked":"0.0.9","remindCountToday":3,"downloadComplete":false})");
    serve({.status = 204, .reason = "No Content"});
    EXPECT_EQ(check(), "null");
    const auto state = updater::load_update_state();
    EXPECT_EQ(json::to_compact(*state),
              R"({"lastCheckDate":"2026-03-02","lastVersionChecked":"0.0.9","remindCountToday":3,"downloadedFile":null,"downloadComplete":false})");

    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/v1/check");
    ASSERT_NE(requests[0].header("User-Agent"), nullptr);
    EXPECT_EQ(*requests[0].header("User-Agent"), "tiloma-Updater");
}

// The stored day is older than the check, so the count of 4 falls to 0 although 0.1.0 is no newer
// version. One reminder makes it 1, which the second check leaves in place.
TEST_F(UpdateCheckTest, ACheckOnANewDayStartsTheReminderCountAgain) {
    write_state(R"({"lastCheckDate":"2026-03-01","lastVersionChecked":"","remindCountToday":4,"downloadComplete":false})");
    serve({.status = 200, .body = R"({"version":"0.1.0"})"});
    EXPECT_EQ(check("2026-03-02"), "null");
    EXPECT_EQ(updater::load_update_state()->remind_count_today, 0u);
    EXPECT_EQ(*updater::increment_remind_count("2026-03-02"), 1u);
    EXPECT_EQ(check("2026-03-02"), "null");  // the same day keeps it
    EXPECT_EQ(updater::load_update_state()->remind_count_today, 1u);
}

// The leading "v" is stripped before the version is returned and saved, so the state file holds
// "0.2.0" too.
TEST_F(UpdateCheckTest, AnOfferIsRememberedAndReturned) {
    serve({.status = 200,
           .body = R"({"version":"v0.2.0","pub_date":"2026-03-01T00:00:00Z","notes":"Fixes",)"
                   R"("platforms":{"linux-x86_64":{"url":"https://dl.example/t.tar.gz","signature":"c2ln"}}})"});
    EXPECT_EQ(check(),
              R"({"version":"0.2.0","currentVersion":"0.1.0","date":"2026-03-01T00:00:00Z","notes":"Fixes",)"
              R"("url":"https://dl.example/t.tar.gz","signature":"c2ln"})");
    const auto state = updater::load_update_state();
    EXPECT_EQ(state->last_version_checked, "0.2.0");
    EXPECT_EQ(state->last_check_date, "2026-03-02");
}

TEST_F(UpdateCheckTest, FailuresLeaveTheStateFileAlone) {
    struct Case {
        const char* what;
        HttpResponse response;
        std::string error;
    };
    const Case cases[] = {
        {"not found", {.status = 404, .reason = "Nope", .body = "missing"},
         "error: HTTP error from update server: 404 Not Found"},
        {"unavailable", {.status = 503, .reason = "Service Unavailable"},
         "error: HTTP error from update server: 503 Service Unavailable"},
        {"no platform", {.status = 200, .body = R"({"version":"0.3.0"})"},
         "error: Platform linux-x86_64 not found in update response"},
        {"not JSON", {.status = 200, .body = "<html>"},
         "error: Failed to parse update response: syntax error while parsing value - invalid literal; last read: "
         "'<' at line 1 column 1"},
        {"too large", {.status = 200, .body = std::string(updater::kMaxResponseBytes + 1, ' ')},
         "error: Failed to parse update response: response body is larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serve(c.response);
        EXPECT_EQ(check(), c.error);
        EXPECT_EQ(state_text(), "<none>");
    }
}

TEST_F(UpdateCheckTest, AnUnreachableServer) {
    // Declared outside the block so that the address outlasts the server. Once the block ends
    // nothing listens on that port, and the connection fails.
    std::string url;
    {
        HttpServer gone([](const HttpRequest&) { return HttpResponse{}; });
        url = gone.url("/v1/check");
    }
    ScopedEnv unreachable("TILOMA_UPDATE_URL", url.c_str());
    const std::string answer = check();
    EXPECT_TRUE(answer.starts_with("error: Failed to reach update server: ")) << answer;
    EXPECT_EQ(state_text(), "<none>");
}

}  // namespace
