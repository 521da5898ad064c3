#include "correction_events/events.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "app_context/app_config.h"
#include "cloud_settings/settings.h"
#include "correction_events/page_log.h"
#include "src/correction_events/event_log.h"
#include "support/spdlog_capture.h"

namespace {

namespace ev = commands::tiloma_events;
using namespace std::chrono_literals;

json::Value parsed(const std::string& text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value.ok()) << text;
    return value ? *value : json::Value();
}

// The standard members of a line written with no session, in byte order
// around the caller's.
std::string no_session_line(const std::string& id, const std::string& before_id, const std::string& after_scene,
                            const std::string& os = "linux") {
    return fmt::format(R"({{"appVersion":"{}",{}"id":"{}","kind":"select","os":"{}","sceneId":"",{}"sessionId":"","ts":{}}})",
                       app_context::version(), before_id, id, os, after_scene, test_support::EventLog::kWallMs);
}

TEST(CorrectionEventLog, LinesWithoutASession) {
    struct Case {
        const char* name;
        const char* fields;
        std::string line;
    };
    const Case cases[] = {
        {"no fields", "{}", no_session_line("id-1", "", "")},
        {"caller member in byte order", R"({"selectionChars":3})", no_session_line("id-2", "", R"("selectionChars":3,)")},
        {"null keeps the standard member", R"({"selectionChars":3,"appVersion":null})",
         no_session_line("id-3", "", R"("selectionChars":3,)")},
        {"a text replaces os", R"({"os":"other"})", no_session_line("id-4", "", "", "other")},
        {"array fields are ignored", R"([1,2])", no_session_line("id-5", "", "")},
        {"nested objects in byte order", R"({"b":{"z":1,"a":2}})", no_session_line("id-6", R"("b":{"a":2,"z":1},)", "")},
    };
    test_support::EventLog log;
    for (const Case& c : cases) ev::emit("select", parsed(c.fields));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].line) << cases[i].name;
}

TEST(CorrectionEventLog, CallerMembersReplaceEvenIdTsAndKind) {
    test_support::EventLog log;
    ev::emit("select", parsed(R"({"id":"mine","ts":5,"kind":"other","sessionId":7})"));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{fmt::format(
                               R"({{"appVersion":"{}","id":"mine","kind":"other","os":"linux","sceneId":"","sessionId":7,"ts":5}})",
                               app_context::version())}));
}

TEST(CorrectionEventLog, SessionMembersAndItsApplication) {
    test_support::EventLog log;
    log.desktop.app_ids = {{4242, "gedit"}, {77, "bad\xff"}};
    EXPECT_EQ(ev::begin_session("scene-1", 4242), "id-1");
    ev::emit("dictation", parsed(R"({"selectionChars":12,"speechSecs":1.5})"));
    EXPECT_EQ(ev::begin_session("scene-2", 77), "id-3");
    ev::emit("dismiss", json::Value());
    EXPECT_EQ(ev::begin_session("scene-3", 5), "id-5");  // no application id known
    ev::emit("dismiss", json::Value());
    EXPECT_EQ(ev::begin_session("scene-4", std::nullopt), "id-7");
    ev::emit("dismiss", json::Value());
    const auto v = app_context::version();
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  fmt::format(R"({{"appBundle":"gedit","appVersion":"{}","id":"id-2","kind":"dictation","os":"linux","sceneId":"scene-1","selectionChars":12,"sessionId":"id-1","speechSecs":1.5,"ts":{}}})",
                              v, test_support::EventLog::kWallMs),
                  fmt::format(R"({{"appBundle":"bad{}","appVersion":"{}","id":"id-4","kind":"dismiss","os":"linux","sceneId":"scene-2","sessionId":"id-3","ts":{}}})",
                              "\xEF\xBF\xBD", v, test_support::EventLog::kWallMs),
                  fmt::format(R"({{"appVersion":"{}","id":"id-6","kind":"dismiss","os":"linux","sceneId":"scene-3","sessionId":"id-5","ts":{}}})",
                              v, test_support::EventLog::kWallMs),
                  fmt::format(R"({{"appVersion":"{}","id":"id-8","kind":"dismiss","os":"linux","sceneId":"scene-4","sessionId":"id-7","ts":{}}})",
                              v, test_support::EventLog::kWallMs),
              }));
}

TEST(CorrectionEventLog, NoUploadWhileTelemetryIsOffOnlyForLinesWrittenThen) {
    test_support::EventLog log;
    auto settings = commands::tiloma_settings::get();
    settings.telemetry_enabled = false;
    ASSERT_TRUE(commands::tiloma_settings::save(settings));
    ev::emit("select", json::Value());
    settings.telemetry_enabled = true;
    ASSERT_TRUE(commands::tiloma_settings::save(settings));
    ev::emit("select", json::Value());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(R"("kind":"select","noUpload":true,"os":"linux")"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].find("noUpload"), std::string::npos) << lines[1];
}

TEST(CorrectionEventLog, UnknownKindOrAMissingFolderWritesNothingAndWarns) {
    test_support::EventLog log;
    test_support::CapturedLogger captured("commands::tiloma_events");
    ev::emit("foo", parsed(R"({"a":1})"));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(captured.has(spdlog::level::warn, "[tiloma] unknown event kind foo"));

    std::filesystem::remove_all(log.home.folder());
    ev::emit("select", json::Value());
    EXPECT_FALSE(std::filesystem::exists(log.home.file("tiloma-events.jsonl")));
    EXPECT_TRUE(captured.has(spdlog::level::warn, "[tiloma] event write failed: No such file or directory"));
}

TEST(CorrectionEventLog, SyntheticWindowAndSelectionTiming) {
    test_support::EventLog log;
    EXPECT_FALSE(ev::is_synthetic_now());
    ev::mark_synthetic(1500);
    log.advance(1499ms);
    EXPECT_TRUE(ev::is_synthetic_now());
    log.advance(1ms);
    EXPECT_FALSE(ev::is_synthetic_now());

    EXPECT_EQ(ev::take_fix_ms(), std::nullopt);
    ev::mark_select();
    EXPECT_TRUE(ev::has_open_select());
    log.advance(std::chrono::microseconds(800'900));
    EXPECT_EQ(ev::take_fix_ms(), 800u);  // the fraction dropped
    EXPECT_FALSE(ev::has_open_select());
    EXPECT_EQ(ev::take_fix_ms(), std::nullopt);
}

TEST(CorrectionEventLog, SelectTouchesTheSession) {
    test_support::EventLog log;
    ev::begin_session("s", std::nullopt);
    const auto started = ev::current_session()->last_activity;
    log.advance(5s);
    ev::mark_select();
    EXPECT_EQ(ev::current_session()->last_activity - started, 5s);
    log.advance(1s);
    ev::touch_session();
    EXPECT_EQ(ev::current_session()->last_activity - started, 6s);
}

// Each line goes out in one append: lines written at once never mix.
TEST(CorrectionEventLog, ConcurrentEventsAndPageLinesStayWhole) {
    test_support::EventLog log;
    constexpr int kThreads = 8;
    constexpr int kEach = 150;
    const std::string filler(3000, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                json::Object fields{{"thread", json::Value::integer(t), {}}, {"filler", json::Value(filler), {}}};
                ev::emit("select", json::Value(fields));
                ASSERT_TRUE(commands::tiloma::append_page_log(json::Value(fields)));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), std::size_t{kThreads * kEach * 2});
    std::size_t events = 0;
    for (const auto& line : lines) {
        auto value = json::parse(line);
        ASSERT_TRUE(value.ok()) << line.substr(0, 200);
        events += line.find(R"("kind":"select")") != std::string::npos;
    }
    EXPECT_EQ(events, std::size_t{kThreads * kEach});
    EXPECT_EQ(ev::read_event_lines().size(), std::size_t{kThreads * kEach});
}

TEST(CorrectionEventLog, ReadingKeepsObjectsWithAKindInFileOrder) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> kept;  // compact
    };
    const Case cases[] = {
        {"last line cut mid-object", "{\"kind\":\"select\",\"ts\":1}\n{\"kind\":\"dictation\",\"ts\":2}\n{\"kind\":\"del",
         {R"({"kind":"select","ts":1})", R"({"kind":"dictation","ts":2})"}},
        {"a type but no kind, and a kind of any type", "{\"type\":\"open\",\"ts\":5}\n{\"kind\":5}\n",
         {R"({"kind":5})"}},
        {"carriage returns, blanks, arrays and broken lines",
         "{\"kind\":\"a\"}\r\n\n[{\"kind\":\"b\"}]\nnot json\n{\"kind\":\"c\"}",
         {R"({"kind":"a"})", R"({"kind":"c"})"}},
        {"not UTF-8 anywhere", "{\"kind\":\"a\"}\n{\"kind\":\"\xff\"}\n", {}},
        {"empty", "", {}},
    };
    test_support::EventLog log;
    for (const Case& c : cases) {
        log.home.put("tiloma-events.jsonl", c.text);
        std::vector<std::string> kept;
        for (const auto& value : ev::read_event_lines()) kept.push_back(json::write_compact(value));
        EXPECT_EQ(kept, c.kept) << c.name;
    }
    std::filesystem::remove(log.home.file("tiloma-events.jsonl"));
    EXPECT_TRUE(ev::read_event_lines().empty());
}

}  // namespace
