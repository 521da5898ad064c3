/*
 * Tests how a selection made in dictated text becomes a correction: click counting, gesture and
 * placement rules, the payload, then the whole path through fakes. The fixture arms a dictation,
 * sets the fake desktop's selection and reports a gesture; the module then holds a pick, which a
 * test reads back, dismisses or applies. Results are checked in the module's state, the fake
 * windows, the event log, the desktop's recorded steps and the memory home. Module state is
 * global, so the order of calls within a test matters and an open pick must be hidden before its
 * absence can prove anything.
 */
#include "inplace/inplace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "json/write.h"
#include "platform/click_count.h"
#include "src/inplace/inplace_app.h"
#include "utils/text.h"

namespace {

using namespace std::chrono_literals;
namespace inplace = commands::tiloma_inplace;
using platform::MouseEvent;

// The base class is built first and resets the module, so the seams set in this constructor come
// after that reset and are not wiped by it.
class InPlace : public ::testing::Test, protected test_support::InplaceApp {
protected:
    InPlace() {
        // Time stands still unless a test moves now_, and background tasks are collected instead
        // of run. Both lambdas hold this, so they must not be called once the fixture is gone.
        inplace::detail::set_seams({.now = [this] { return now_; },
                                    .spawn = [this](std::function<void()> task) { spawned_.push_back(std::move(task)); }});
    }

    // The fixed raw text and scene id come back unchanged in the payload. Without a pid the
    // dictation is open to any application in front.
    void arm(std::string text, std::optional<std::int32_t> pid = std::nullopt) {
        inplace::arm(app, std::move(text), "raw text", "scene-1", pid);
    }
    // The desktop's selection changes to text.
    void select(std::string text) {
        // The counter goes up even when the text is the same, so selecting one word twice still
        // shows as two changes.
        log.desktop.selected = std::move(text);
        ++log.desktop.selection_changes;
    }
    // Calls the handler directly on the test's thread, past the mouse events and the spawn seam,
    // so its effects are there on return.
    void gesture(double x = 100, double y = 100) { inplace::on_selection_gesture(app, x, y, 0); }
    // Pulls the kind out of each logged line by position. The searched key with its opening quote
    // is 8 characters long, so at + 8 is the first letter of the value and the next quote ends it.
    // Every line is expected to have the member.
    std::vector<std::string> kinds() {
        std::vector<std::string> out;
        for (const auto& line : log.lines()) {
            const auto at = line.find("\"kind\":\"");
            out.push_back(line.substr(at + 8, line.find('"', at + 8) - at - 8));
        }
        return out;
    }

    inplace::Clock::time_point now_ = inplace::Clock::time_point(10h);
    std::vector<std::function<void()>> spawned_;
};

TEST(ClickCounter, PressesWithinTimeAndDistanceContinueTheRun) {
    platform::ClickCounter counter({.time = 400ms, .distance = 5});
    const auto t = platform::ClickCounter::Clock::time_point(1h);
    struct Case {
        double x;
        std::chrono::milliseconds at;
        int count;
    };
    // Time is measured from the previous press and the limit is inclusive: 700 ms is 400 after 300
    // and continues the run, while 1101 is 401 after 700 and starts again. At 1200 ms the time
    // fits, but 21 is 6 points from 15, so the count returns to 1.
    const Case cases[] = {{10, 0ms, 1}, {12, 300ms, 2}, {15, 700ms, 3}, {15, 1101ms, 1}, {21, 1200ms, 1}, {21, 1600ms, 2}};
    for (const Case& c : cases) EXPECT_EQ(counter.press(c.x, 10, t + c.at), c.count) << c.at.count();
}

TEST(PickGesture, DragsOfFivePointsAndRepeatedClicksCount) {
    struct Case {
        std::optional<std::pair<double, double>> press;
        double x;
        int clicks;
        bool gesture;
    };
    // The distance limit is inclusive: 4.9 is no drag, 5.0 is one. A second or third click counts
    // without movement and even without a known press, but a single click with no press is never a
    // drag, however far away it ends.
    const Case cases[] = {
        {std::pair{0.0, 0.0}, 4.9, 1, false}, {std::pair{0.0, 0.0}, 5.0, 1, true},
        {std::pair{0.0, 0.0}, 0.0, 2, true},  {std::pair{0.0, 0.0}, 0.0, 3, true},
        {std::nullopt, 0.0, 2, true},         {std::nullopt, 50.0, 1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(inplace::is_selection_gesture(c.press, c.x, 0, c.clicks), c.gesture) << c.x << " " << c.clicks;
    }
}

TEST(PickPlacement, ClampsToTheMonitorAndFlipsAboveThePointer) {
    const platform::Monitor plain{{0, 0}, {1920, 1080}, 1.0};
    const platform::Monitor doubled{{0, 0}, {3840, 2160}, 2.0};  // 1920 × 1080 points
    const platform::Monitor narrow{{200, 0}, {300, 1080}, 1.0};
    const platform::Monitor second{{1920, 0}, {1280, 1024}, 1.0};
    struct Case {
        double x, y;
        std::optional<platform::Monitor> monitor;
        double left, top;
    };
    // The plain position is x - 20, y + 18, so 500, 300 gives 480, 318. The window is 360 by 168
    // with a margin of 4, hence 364 from the right edge. At y = 1000 it would end at 1018 + 168 =
    // 1186, past 1080, so it goes to y - 180. On the narrow monitor the right limit is 500 - 364 =
    // 136, left of the monitor itself, so the left margin has to win. With no monitor nothing is
    // clamped.
    const Case cases[] = {
        {500, 300, plain, 480, 318},
        {1900, 300, plain, 1920 - 364, 318},    // right edge
        {10, 300, plain, 4, 318},               // left edge
        {500, 1000, plain, 480, 1000 - 180},    // bottom: above the pointer
        {1900, 1000, doubled, 1920 - 364, 820}, // scale 2: points
        {250, 300, narrow, 204, 318},           // narrower than 368: left + 4
        {1930, 300, second, 1924, 318},
        {5000, 5000, std::nullopt, 4980, 5018},
    };
    for (const Case& c : cases) {
        const auto [left, top] = inplace::pick_position(c.x, c.y, c.monitor);
        EXPECT_DOUBLE_EQ(left, c.left) << c.x << "," << c.y;
        EXPECT_DOUBLE_EQ(top, c.top) << c.x << "," << c.y;
    }
}

TEST(PickPayloadOf, TrimsCountsAndCutsAtTheFirstOccurrence) {
    const std::string sixty(60, 'a');
    struct Case {
        std::string selection;
        std::string text;
        std::optional<std::string> before, after;
    };
    // Sixty characters are accepted and sixty-one refused, although the longer run does occur in
    // the text. Where a word occurs twice the first one is cut out, so the second stays in the
    // part after it.
    const Case cases[] = {
        {"  word\n", "a word and a word", "a ", " and a word"},
        {sixty, "x" + sixty + "y", "x", "y"},
        {sixty + "a", "x" + sixty + "ay", std::nullopt, std::nullopt},
        {std::string("你好"), "说你好吗", "说", "吗"},
        {"missing", "a word", std::nullopt, std::nullopt},
        {" \t", "a word", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto payload = inplace::pick_payload(c.selection, c.text, "raw", "scene");
        ASSERT_EQ(payload.has_value(), c.before.has_value()) << c.selection;
        // An empty before marks a case that expects no payload; a case with before must also set
        // after, since both are dereferenced below.
        if (!payload) continue;
        EXPECT_EQ(payload->selected, std::string(utils::trim_whitespace(c.selection)));
        EXPECT_EQ(payload->before, *c.before);
        EXPECT_EQ(payload->after, *c.after);
    }
}

TEST_F(InPlace, ASelectionInTheDictationOpensThePickWindow) {
    // Adding the window beforehand lets the module find one to show; the second half of the test
    // covers the case where it has to be made.
    auto pick = windows.add("pick");
    pick->monitor = platform::Monitor{{0, 0}, {1920, 1080}, 1.0};
    arm("hello brave world");
    select(" brave ");
    gesture(400, 200);

    const auto payload = inplace::tiloma_get_pick();
    ASSERT_TRUE(payload);
    EXPECT_EQ(json::write_compact(json::to_value(*payload)),
              R"({"selected":"brave","before":"hello ","after":" world","raw":"raw text","sceneId":"scene-1","seq":1})");
    // The pointer at 400, 200 gives 400 - 20 and 200 + 18. At scale 1.0 points and physical pixels
    // agree, so the window's position has the same numbers.
    EXPECT_EQ(inplace::pick_rect(), (inplace::Rect{380, 218, 360, 168}));
    EXPECT_TRUE(pick->visible);
    EXPECT_EQ(pick->position, (platform::PhysicalPosition{380, 218}));
    const auto sent = sink.events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].window, "pick");
    EXPECT_EQ(sent[0].name, "tiloma-pick-open");
    EXPECT_EQ(kinds(), std::vector<std::string>{"select"});
    // Five is the length of the trimmed word; the selection with its spaces has seven characters.
    EXPECT_NE(log.lines()[0].find(R"("selectionChars":5)"), std::string::npos);
    EXPECT_TRUE(commands::tiloma_events::has_open_select());

    // The window is made once, never focused, with its web-view folder.
    windows.close("pick");
    // With the window closed, this gesture has to create one. The sequence number still goes on to
    // 2, so it counts picks and not windows.
    select("world");
    gesture();
    ASSERT_EQ(windows.created.size(), 1u);
    EXPECT_EQ(windows.created[0].first, inplace::pick_window_spec());
    EXPECT_FALSE(windows.created[0].first.focusable);
    EXPECT_EQ(windows.created[0].second, home.user_data().parent_path() / "Application" / "WebView");
    EXPECT_EQ(inplace::tiloma_get_pick()->seq, 2u);
}

TEST_F(InPlace, TheArmedTextLastsTwentyMinutesAndBelongsToItsApplication) {
    arm("hello world", 42);
    select("world");
    log.desktop.set_active_pid(42);
    // 1200 s is exactly the limit and still passes; one nanosecond more, added below, does not.
    now_ += 1200s;
    gesture();
    EXPECT_TRUE(inplace::tiloma_get_pick()) << "1200 s still pass";

    // The earlier pick would otherwise still be returned, and the refusal of the late gesture
    // could not be seen.
    inplace::hide_pick(app);
    now_ += 1ns;
    gesture();
    EXPECT_FALSE(inplace::tiloma_get_pick());

    // Arming again restarts the time limit, so the refusal that follows can come from the process
    // id alone: 42 was armed, 7 is in front.
    arm("hello world", 42);
    log.desktop.set_active_pid(7);
    gesture();
    EXPECT_FALSE(inplace::tiloma_get_pick()) << "another application in front";

    arm("hello world", std::nullopt);
    gesture();
    EXPECT_TRUE(inplace::tiloma_get_pick()) << "no pid: any application";
}

TEST_F(InPlace, WhiteSpaceSelectedEndsTheGestureWithoutCopying) {
    arm("hello world");
    select("  ");
    gesture();
    EXPECT_FALSE(inplace::tiloma_get_pick());
    // White space is an answer, not a missing selection, so the copy fallback, which would touch
    // the user's clipboard, is not started.
    EXPECT_EQ(log.desktop.steps(), std::vector<std::string>{"selected text"});
}

TEST_F(InPlace, TheCopyFallbackPutsTheWholeClipboardBack) {
    // The length is given because the data ends in a zero byte, which a plain C string conversion
    // would drop.
    const platform::ClipboardContent image{{{"image/png", "image/png", 8, std::string("\x89PNG\0", 5)}}, std::nullopt};
    log.desktop.content = image;
    log.desktop.copy_gives = platform::ClipboardContent{{{"UTF8_STRING", "UTF8_STRING", 8, "world"}}, "world"};
    arm("hello world");
    // No selection was set, so reading the selected text yields nothing and the module falls back
    // to copying.
    gesture();

    ASSERT_TRUE(inplace::tiloma_get_pick());
    EXPECT_EQ(inplace::tiloma_get_pick()->selected, "world");
    EXPECT_EQ(log.desktop.current().formats, image.formats);
    // The order protects the clipboard: it is saved before the copy keys overwrite it and restored
    // after the copied text has been read. The key click must lie between press and release of
    // control to be a copy.
    EXPECT_EQ(log.desktop.steps(), (std::vector<std::string>{"selected text", "open", "save", "keyboard", "press control",
                                                             "click c", "release control", "drop keyboard", "read",
                                                             "restore"}));
    // Nothing copied within 300 ms: nothing restored, no window.
    inplace::hide_pick(app);
    log.desktop.copy_gives.reset();
    gesture();
    EXPECT_FALSE(inplace::tiloma_get_pick());
    // The steps stop before read and restore: as no copy arrived, the clipboard still holds its
    // old content.
    EXPECT_EQ(log.desktop.steps().back(), "drop keyboard");
}

TEST_F(InPlace, ReleasesInsideThePickWindowAreIgnoredAndOutsideDismissIt) {
    arm("hello world");
    select("world");
    gesture(400, 200);  // window at 380, 218
    ASSERT_TRUE(inplace::pick_rect());
    // Arming queued the listener task; dropping it lets later checks of spawned_ speak of gestures
    // alone.
    spawned_.clear();

    // The window covers 380 to 740 by 218 to 386, so both points are inside. The move of over 100
    // points would be a drag anywhere else.
    inplace::on_mouse_event({MouseEvent::Kind::down, 390, 230, 1, 0});
    inplace::on_mouse_event({MouseEvent::Kind::up, 500, 300, 1, 0});  // a drag inside
    EXPECT_TRUE(inplace::pick_rect());
    EXPECT_TRUE(spawned_.empty());

    inplace::on_mouse_event({MouseEvent::Kind::up, 10, 10, 1, 0});
    EXPECT_FALSE(inplace::pick_rect());
    EXPECT_FALSE(inplace::tiloma_get_pick());
    EXPECT_FALSE(windows.find("pick")->is_visible().value());
    EXPECT_EQ(kinds(), (std::vector<std::string>{"select", "dismiss"}));
    EXPECT_TRUE(spawned_.empty()) << "a plain click is no gesture";

    // A double click needs no press to be a gesture. Its handling is queued through the spawn seam
    // and not run here, so no new pick opens.
    inplace::on_mouse_event({MouseEvent::Kind::up, 10, 10, 2, 0});
    EXPECT_EQ(spawned_.size(), 1u);
    EXPECT_EQ(kinds().size(), 2u) << "no dismiss without an open window";
}

TEST_F(InPlace, ApplyingAPickPastesLogsEditsAndLearns) {
    arm("we met Jon today");
    select("Jon");
    gesture();
    // Still within the 1200 s, and it lets the check of armed_at show that applying renews the
    // time.
    now_ += 1000s;
    ASSERT_TRUE(inplace::tiloma_pick_apply(app, {"Jon", "John", "candidate_pick", 2, 4, 350}));

    EXPECT_FALSE(inplace::tiloma_get_pick());
    const auto last = inplace::last_dictation();
    // The stored dictation takes over the correction, so a later selection is matched against what
    // is now on screen.
    EXPECT_EQ(last->text, "we met John today");
    EXPECT_EQ(last->armed_at, now_);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    // These belong to the second line; the first is the select event from the gesture. The
    // duration fixMs is checked for presence only.
    for (const char* member : {R"("kind":"candidate_pick")", R"("candidateRank":2)", R"("candidatesShown":4)",
                               R"("latencyMs":350)", R"("selectionChars":3)", R"("fixMs":)"}) {
        EXPECT_NE(lines[1].find(member), std::string::npos) << member;
    }
    const auto items = home.items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].text, "John");
    EXPECT_EQ(items[0].aliases, std::vector<std::string>{"Jon"});
}

TEST_F(InPlace, ApplyKinds) {
    struct Case {
        std::string value;
        std::optional<std::string> kind;
        std::optional<std::int32_t> rank;
        std::string logged;
        std::string rank_member;
    };
    // An empty value is a deletion whatever kind was sent, and has no rank. A kind that is unknown
    // or missing is logged as candidate_pick. A missing rank becomes -1, which keeps it apart from
    // the real rank 0.
    const Case cases[] = {
        {"", "candidate_pick", 1, R"("kind":"delete")", "candidateRank"},
        {"B", "respeak", 0, R"("kind":"respeak")", R"("candidateRank":0)"},
        {"C", "describe", std::nullopt, R"("kind":"describe")", R"("candidateRank":-1)"},
        {"D", "other", std::nullopt, R"("kind":"candidate_pick")", R"("candidateRank":-1)"},
        {"E", std::nullopt, std::nullopt, R"("kind":"candidate_pick")", R"("candidateRank":-1)"},
    };
    for (const Case& c : cases) {
        // Each apply replaces the dictation's text, so "A" must be armed anew. No gesture is
        // needed: applying works without an open pick.
        arm("A");
        ASSERT_TRUE(inplace::tiloma_pick_apply(app, {"A", c.value, c.kind, c.rank, std::nullopt, std::nullopt}));
        const std::string line = log.lines().back();
        EXPECT_NE(line.find(c.logged), std::string::npos) << line;
        if (c.value.empty()) {
            EXPECT_EQ(line.find(c.rank_member), std::string::npos) << line;
        } else {
            EXPECT_NE(line.find(c.rank_member), std::string::npos) << line;
        }
        EXPECT_EQ(inplace::last_dictation()->text, c.value);
    }
    // The deletion was one Backspace on the main thread, and nothing learned from it.
    const auto steps = log.desktop.steps();
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "click backspace"), 1);
    EXPECT_EQ(home.items().size(), 0u) << "single letters are not learned";
}

TEST_F(InPlace, AFailedPasteLeavesTheDictationAndLogsNothing) {
    arm("we met Jon today");
    // Without the accessibility permission the paste fails before anything is changed, so text,
    // log and memory must stay as they were.
    log.desktop.trusted = false;
    const auto applied = inplace::tiloma_pick_apply(app, {"Jon", "John", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "ACCESSIBILITY_DENIED");
    EXPECT_EQ(inplace::last_dictation()->text, "we met Jon today");
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(home.items().empty());
}

TEST_F(InPlace, ArmingStartsOneListenerAndRetriesWhenItCannotBeMade) {
    arm("a");
    arm("b");
    // The second arm adds no task because the first is still pending, not yet run.
    ASSERT_EQ(spawned_.size(), 1u);
    // Once it has given up, the next arm may queue a new one. The dictation itself is armed either
    // way.
    spawned_[0]();  // the fake desktop has no listener: it gives up
    arm("c");
    EXPECT_EQ(spawned_.size(), 2u);
    EXPECT_EQ(inplace::last_dictation()->text, "c");
}

}  // namespace
