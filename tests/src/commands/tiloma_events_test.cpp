#include "commands/tiloma_events.h"

#include <gtest/gtest.h>

#include "correction_events/events.h"
#include "src/correction_events/event_log.h"
#include "src/dispatcher/harness.h"

namespace {

namespace ev = commands::tiloma_events;
using namespace std::chrono_literals;

class TilomaEventCommands : public ::testing::Test {
protected:
    std::string event(const std::string& args) { return app.answer_text("tiloma_event", args); }

    // The fixMs of the log's last line as text; "none" without one.
    std::string last_fix() {
        const auto lines = log.lines();
        if (lines.empty()) return "no line";
        auto value = json::parse(lines.back());
        for (const auto& member : value->as_object()) {
            if (member.key == "fixMs") return json::write_compact(member.value);
        }
        return "none";
    }

    test_support::EventLog log;
    test_support::DispatchHarness app;
};

TEST_F(TilomaEventCommands, FixTimesOfTheFixingKinds) {
    struct Case {
        const char* name;
        bool select_first;
        const char* args;
        const char* fix;
    };
    const Case cases[] = {
        {"the page's fixMs wins", true, R"({"kind":"candidate_pick","fields":{"fixMs":5,"candidateRank":0}})", "5"},
        {"the selection's age", true, R"({"kind":"candidate_pick","fields":{"candidateRank":0}})", "800"},
        {"a page's null fixMs is kept out", true, R"({"kind":"delete","fields":{"fixMs":null}})", "none"},
        {"no open selection", false, R"({"kind":"respeak","fields":{}})", "none"},
        {"fields absent", true, R"({"kind":"describe"})", "800"},
        {"fields null", true, R"({"kind":"delete","fields":null})", "800"},
        {"dismiss closes without fixMs", true, R"({"kind":"dismiss"})", "none"},
    };
    for (const Case& c : cases) {
        if (c.select_first) {
            ASSERT_EQ(event(R"({"kind":"select","fields":{"selectionChars":4}})"), "null");
        }
        log.advance(800ms);
        ASSERT_EQ(event(c.args), "null") << c.name;
        EXPECT_EQ(last_fix(), c.fix) << c.name;
        EXPECT_FALSE(ev::has_open_select()) << c.name;
    }
}

TEST_F(TilomaEventCommands, FixingKindsTouchTheSessionAndSelectOpensOne) {
    ev::begin_session("s", std::nullopt);
    const auto begun = ev::current_session()->last_activity;
    log.advance(2s);
    ASSERT_EQ(event(R"({"kind":"select"})"), "null");
    EXPECT_TRUE(ev::has_open_select());
    log.advance(3s);
    ASSERT_EQ(event(R"({"kind":"delete"})"), "null");
    EXPECT_EQ(ev::current_session()->last_activity - begun, 5s);
    log.advance(3s);
    ASSERT_EQ(event(R"({"kind":"dictation","fields":{"selectionChars":3}})"), "null");
    ASSERT_EQ(event(R"({"kind":"dismiss"})"), "null");
    EXPECT_EQ(ev::current_session()->last_activity - begun, 5s);
    EXPECT_EQ(log.lines().size(), 4u);
}

TEST_F(TilomaEventCommands, UnknownKindIsRefusedAndChangesNothing) {
    ev::mark_select();
    EXPECT_EQ(event(R"({"kind":"foo","fields":{"a":1}})"), "error: unknown kind foo");
    EXPECT_TRUE(ev::has_open_select());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(TilomaEventCommands, MetricsOfTheLog) {
    EXPECT_EQ(app.answer_text("tiloma_metrics"), json::to_compact(ev::metrics_report({}, 0)));
    log.wall_ms = 10 * ev::kDayMs;
    ASSERT_EQ(event(R"({"kind":"dictation","fields":{"selectionChars":50}})"), "null");
    log.wall_ms = 20 * ev::kDayMs;
    ASSERT_EQ(event(R"({"kind":"delete","fields":{"fixMs":70}})"), "null");
    log.home.put("tiloma-events.jsonl", log.home.read("tiloma-events.jsonl") + "{\"type\":\"open\"}\n");
    const auto answer = app.call("tiloma_metrics");
    ASSERT_TRUE(answer.ok()) << answer.error();
    const auto expected = ev::metrics_report(ev::read_event_lines(), 20 * ev::kDayMs);
    EXPECT_EQ(json::write_compact(*answer), json::to_compact(expected));
    EXPECT_EQ(expected.last7.dictations, 0u);
    EXPECT_EQ(expected.last7.deletes, 1u);
    EXPECT_EQ(expected.last30.dictations, 1u);
    EXPECT_EQ(expected.last30.fixes_per_100_chars, 2.0);
}

TEST(TilomaMetrics, AReaderThatNeverRunsOrFailsIsTheError) {
    EXPECT_EQ(ev::tiloma_metrics([](std::function<void()>) {}).error(), "the log reader was cancelled");
    EXPECT_EQ(ev::tiloma_metrics([](std::function<void()>) { throw std::runtime_error("no workers"); }).error(),
              "the log reader cannot start: no workers");
}

}  // namespace
