// The telemetry upload from the correction-event log of a temporary data
// folder to the fake cloud server, over real libcurl.
#include "cloud_sync/telemetry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cloud_sync/background.h"
#include "support/cloud_account.h"
#include "support/spdlog_capture.h"

namespace {

namespace fs = std::filesystem;
namespace tc = commands::tiloma_cloud;
using test_support::CloudReply;
using Json = nlohmann::json;
using Ids = std::vector<std::string>;

constexpr std::string_view kEventLogName = "tiloma-events.jsonl";
constexpr std::string_view kUploadPath = "/v1/telemetry/corrections";

std::string event_line(const std::string& id, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","ts":1,"kind":"candidate_pick")" + extra + "}\n";
}

class Telemetry : public test_support::CloudAccountTest {
protected:
    void append(std::string_view text) const {
        fs::create_directories(home.folder());
        std::ofstream(home.file(kEventLogName), std::ios::binary | std::ios::app) << text;
    }
    std::uint64_t log_length() const { return fs::file_size(home.file(kEventLogName)); }
    std::string cursor_file() const { return home.read(tc::kCursorFile); }

    static void set_telemetry(bool on) {
        auto settings = commands::tiloma_settings::get();
        settings.telemetry_enabled = on;
        ASSERT_TRUE(commands::tiloma_settings::save(settings).ok());
    }

    // The events of each upload request, in order.
    std::vector<Json> uploads() const {
        std::vector<Json> sent;
        for (const auto& request : cloud.requests(kUploadPath)) sent.push_back(Json::parse(request.body)["events"]);
        return sent;
    }
    // The ids of every event uploaded so far.
    Ids uploaded_ids() const {
        Ids ids;
        for (const Json& events : uploads()) {
            for (const Json& event : events) ids.push_back(event["id"].get<std::string>());
        }
        return ids;
    }

    std::uint64_t upload() {
        auto sent = tc::upload_telemetry();
        EXPECT_TRUE(sent.ok()) << sent.error();
        return sent ? *sent : 0;
    }
};

TEST_F(Telemetry, NothingNewSendsNothing) {
    EXPECT_EQ(upload(), 0u);
    EXPECT_FALSE(fs::exists(home.file(tc::kCursorFile)));

    append(event_line("a"));
    home.put(tc::kCursorFile, std::to_string(log_length()));
    EXPECT_EQ(upload(), 0u);
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_EQ(cursor_file(), std::to_string(log_length()));
}

TEST_F(Telemetry, ReadsTheCursorFile) {
    struct Case {
        std::string text;
        std::uint64_t cursor;
    };
    const Case cases[] = {
        {" 1024\n", 1024}, {"+5", 5},  {"-1", 0}, {"abc", 0}, {"", 0}, {"12 3", 0},
        {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 0},
    };
    EXPECT_EQ(tc::read_cursor(), 0u);  // no file
    for (const Case& c : cases) {
        home.put(tc::kCursorFile, c.text);
        EXPECT_EQ(tc::read_cursor(), c.cursor) << c.text;
    }
    tc::write_cursor(42);
    EXPECT_EQ(cursor_file(), "42");
}

TEST_F(Telemetry, ACursorPastTheEndStartsAgain) {
    for (int i = 0; i < 30; ++i) append(event_line("e" + std::to_string(i), R"(,"pad":")" + std::string(50, 'x') + R"(")"));
    ASSERT_LT(log_length(), 5000u);
    home.put(tc::kCursorFile, "5000");
    EXPECT_EQ(upload(), 30u);
    EXPECT_EQ(uploaded_ids().front(), "e0");
    EXPECT_EQ(cursor_file(), std::to_string(log_length()));
}

TEST_F(Telemetry, ALineStillBeingWrittenWaits) {
    append(event_line("a") + R"({"id":"b","kind":"del)");
    const std::uint64_t complete = event_line("a").size();
    EXPECT_EQ(upload(), 1u);
    EXPECT_EQ(cursor_file(), std::to_string(complete));
    EXPECT_EQ(upload(), 0u);  // nothing complete after the cursor
    EXPECT_EQ(cloud.requests(kUploadPath).size(), 1u);

    append("ete\"}\n");
    EXPECT_EQ(upload(), 1u);
    EXPECT_EQ(uploaded_ids(), (Ids{"a", "b"}));
    EXPECT_EQ(cursor_file(), std::to_string(log_length()));
}

TEST_F(Telemetry, LinesPassedWhileOffAreNeverSent) {
    set_telemetry(false);
    append(event_line("a") + event_line("b"));
    EXPECT_EQ(upload(), 0u);
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_EQ(cursor_file(), std::to_string(log_length()));

    set_telemetry(true);
    EXPECT_EQ(upload(), 0u);
    append(event_line("c"));
    EXPECT_EQ(upload(), 1u);
    EXPECT_EQ(uploaded_ids(), Ids{"c"});
}

TEST_F(Telemetry, OnlyTheListedMembersLeaveTheMachine) {
    append(R"({"id":"d","ts":5,"kind":"dictation","sessionId":"s","sceneId":"sc","speechSecs":2.5,"via":"paste",)"
           R"("appBundle":"org.app","appVersion":"1.2","os":"linux","noUpload":false,"text":"secret"})"
           "\n");
    append(R"({"id":"p","kind":"candidate_pick","candidateRank":null,"candidatesShown":3,"selectionChars":2,)"
           R"("latencyMs":120,"fixMs":900})"
           "\r\n");
    append(R"({"id":"held","kind":"dictation","noUpload":true})" "\n");
    append(R"({"id":"page","note":"a page line without a kind"})" "\n");
    append(R"({"id":"numbered","kind":7})" "\n");
    append("not json\n[1,2]\n\n");
    append(R"({"id":"kept","kind":"anything","noUpload":"yes","candidateRank":0})" "\n");
    EXPECT_EQ(upload(), 3u);
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    // Keys in ascending byte order, as the request's text shows.
    const std::string body = cloud.requests(kUploadPath)[0].body;
    EXPECT_EQ(body, R"({"events":[)"
                    R"({"appBundle":"org.app","appVersion":"1.2","id":"d","kind":"dictation","os":"linux",)"
                    R"("sceneId":"sc","sessionId":"s","ts":5},)"
                    R"({"candidatesShown":3,"fixMs":900,"id":"p","kind":"candidate_pick","latencyMs":120,)"
                    R"("selectionChars":2},)"
                    R"({"candidateRank":0,"id":"kept","kind":"anything"}]})");
}

TEST_F(Telemetry, UploadsInChunksAndMovesTheCursorOnlyAfterTheLast) {
    Ids ids;
    for (int i = 0; i < 450; ++i) {
        ids.push_back("e" + std::to_string(i));
        append(event_line(ids.back()));
    }
    cloud.script(std::string(kUploadPath), CloudReply{.body = R"({"accepted":200})"}, 1);
    cloud.script(std::string(kUploadPath), CloudReply{.status = 500, .body = R"({"error":"down"})"}, 1);
    EXPECT_EQ(tc::upload_telemetry().error(), "telemetry upload failed: 500 Internal Server Error");
    EXPECT_EQ(uploads().size(), 2u);
    EXPECT_FALSE(fs::exists(home.file(tc::kCursorFile)));

    test_support::CapturedLogger log("commands::tiloma_cloud");
    tc::background_cycle({}, 1);
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[2].size(), 200u);
    EXPECT_EQ(sent[3].size(), 200u);
    EXPECT_EQ(sent[4].size(), 50u);
    const Ids all = uploaded_ids();
    EXPECT_EQ(Ids(all.begin() + 400, all.end()), ids);  // the same ids again, in order
    EXPECT_EQ(cursor_file(), std::to_string(log_length()));
    EXPECT_TRUE(log.has(spdlog::level::info, "[tiloma] uploaded 450 correction events"));
}

TEST_F(Telemetry, TheBearerGoesOnlyWhenSignedInAndA401SignsNobodyOut) {
    append(event_line("a"));
    ASSERT_EQ(upload(), 1u);
    const std::string token = sign_in();
    append(event_line("b"));
    ASSERT_EQ(upload(), 1u);
    const auto requests = cloud.requests(kUploadPath);
    ASSERT_EQ(requests.size(), 2u);
    const std::string install = commands::tiloma_settings::get().install_id;
    ASSERT_FALSE(install.empty());
    for (const auto& request : requests) {
        ASSERT_NE(request.header("X-Tiloma-Install"), nullptr);
        EXPECT_EQ(*request.header("X-Tiloma-Install"), install);
    }
    EXPECT_EQ(requests[0].header("Authorization"), nullptr);
    ASSERT_NE(requests[1].header("Authorization"), nullptr);
    EXPECT_EQ(*requests[1].header("Authorization"), "Bearer " + token);

    append(event_line("c"));
    cloud.script(std::string(kUploadPath), CloudReply{.status = 401, .body = R"({"error":"unauthorized"})"}, 1);
    EXPECT_EQ(tc::upload_telemetry().error(), "telemetry upload failed: 401 Unauthorized");
    EXPECT_TRUE(tc::load_session().has_value());
    EXPECT_TRUE(fs::exists(home.file(tc::kSessionFile)));
}

TEST_F(Telemetry, ALineLongerThanTheWindowIsPassedOver) {
    const std::string oversize = R"({"id":"big","kind":"page","blob":")" + std::string(5 * 1024 * 1024, 'x') + R"("})";
    append(event_line("before") + oversize.substr(0, 4 * 1024 * 1024));
    test_support::CapturedLogger log("commands::tiloma_cloud");
    EXPECT_EQ(upload(), 1u);
    // No newline after the long line yet: nothing moves.
    const std::string cursor = cursor_file();
    EXPECT_EQ(upload(), 0u);
    EXPECT_EQ(cursor_file(), cursor);

    append(oversize.substr(4 * 1024 * 1024) + "\n" + event_line("after"));
    EXPECT_EQ(upload(), 1u);
    EXPECT_EQ(uploaded_ids(), (Ids{"before", "after"}));
    EXPECT_EQ(cursor_file(), std::to_string(log_length()));
    EXPECT_TRUE(log.has(spdlog::level::info, "[tiloma] telemetry: skipped an oversize line of " +
                                                 std::to_string(oversize.size()) + " bytes"));
}

}  // namespace
