/*
 * Checks how hotkey presses become shortcut-triggered events. While idle, a press is sent at once;
 * while recording, it is kept as a first tap for 300 ms, so that a second press can turn it into a
 * double tap with skipLlm set. The pending taps are stored per scene in AppState, and whichever
 * comes first, the second press or the timer, removes the entry and sends the event. The fixture
 * drives both the clock and the timer by hand, independently of each other, and one further test
 * uses the real threaded timer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "shortcuts/hotkey_handlers.h"
#include "support/poison.h"
#include "support/recording_sink.h"
#include "support/spdlog_capture.h"

namespace {

using namespace std::chrono_literals;
using platform::HotKeyState;
using test_support::RecordingSink;

// Keeps the started timers; the test runs each when it likes.
class FakeTimer : public shortcuts::TapTimer {
public:
    // A refused start stores nothing and returns false, which tells the handler that no delayed
    // send will come.
    bool start(std::chrono::milliseconds delay, std::function<void()> work) override {
        if (refuse) return false;
        delays.push_back(delay);
        works.push_back(std::move(work));
        return true;
    }
    // Runs the work without removing it, so indexes stay stable; at() throws if no such timer was
    // started.
    void fire(std::size_t index) { works.at(index)(); }

    bool refuse = false;
    std::vector<std::chrono::milliseconds> delays;
    std::vector<std::function<void()>> works;
};

// Holds a handler context made of fakes. Advancing clock does not fire timers, so a test has to do
// both to imitate time passing.
class HandlerTest : public ::testing::Test {
protected:
    void press(const std::string& scene) { shortcuts::register_shortcut_handler(context, scene, HotKeyState::pressed); }
    void release(const std::string& scene) {
        shortcuts::register_shortcut_handler(context, scene, HotKeyState::released);
    }
    // The guard is a temporary that ends with the statement, so the handler can take the lock
    // right afterwards.
    void recording(bool on) { **state->is_recording.lock() = on; }
    std::vector<std::string> triggers() const {
        std::vector<std::string> out;
        for (const auto& event : events.named("shortcut-triggered")) out.push_back(event.payload);
        return out;
    }
    std::size_t pending() { return (*state->pending_first_taps.lock())->size(); }

    test_support::CapturedLogger log{"shortcuts"};
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
    RecordingSink events;
    FakeTimer timer;
    std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
    // Built from the members above, so it must stay declared after them. Its clock lambda reads
    // the member at each call and thus sees later changes.
    shortcuts::HandlerContext context{state, events, timer, [this] { return clock; }};
};

const std::string kSingle = R"({"sceneId":"s1","skipLlm":false})";
const std::string kDouble = R"({"sceneId":"s1","skipLlm":true})";

TEST_F(HandlerTest, IdlePressIsSentAtOnce) {
    press("s1");
    EXPECT_EQ(triggers(), std::vector<std::string>{kSingle});
    EXPECT_EQ(events.events()[0].window, "");  // every window
    // An idle press needs no waiting window, so neither a timer nor a pending entry is made.
    EXPECT_TRUE(timer.works.empty());
    EXPECT_EQ(pending(), 0u);
    EXPECT_TRUE(log.has(spdlog::level::info, "Shortcut pressed while idle, emitting immediately (scene: s1)"));
}

TEST_F(HandlerTest, LonePressWhileRecordingIsSentByTheTimer) {
    recording(true);
    press("s1");
    // Nothing may be sent yet, as a second press could still change the meaning of the first.
    EXPECT_TRUE(triggers().empty());
    ASSERT_EQ(timer.delays, std::vector<std::chrono::milliseconds>{300ms});
    EXPECT_EQ(pending(), 1u);
    timer.fire(0);
    EXPECT_EQ(triggers(), std::vector<std::string>{kSingle});
    EXPECT_EQ(pending(), 0u);
}

TEST_F(HandlerTest, SecondPressInsideTheWindowIsADoubleTap) {
    struct Case {
        std::chrono::milliseconds gap;
        bool double_tap;
    };
    // The window is open at its end: 299 ms still makes a double tap, 300 ms does not.
    const Case cases[] = {{120ms, true}, {299ms, true}, {300ms, false}, {450ms, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gap.count());
        // Events and timers are cleared for each case so that timer indexes start at 0 again; the
        // log is kept for the checks after the loop.
        events.clear();
        timer.works.clear();
        recording(true);
        press("s1");
        clock += c.gap;
        press("s1");
        if (c.double_tap) {
            EXPECT_EQ(triggers(), std::vector<std::string>{kDouble});
            // The second press starts no timer of its own; only the one from the first press
            // remains.
            ASSERT_EQ(timer.works.size(), 1u);
            timer.fire(0);
            EXPECT_EQ(triggers(), std::vector<std::string>{kDouble});  // the timer sends nothing
        } else {
            // The late press replaced the entry and started a second timer:
            // the first sends the single tap, the second nothing.
            EXPECT_TRUE(triggers().empty());
            ASSERT_EQ(timer.works.size(), 2u);
            timer.fire(0);
            timer.fire(1);
            EXPECT_EQ(triggers(), std::vector<std::string>{kSingle});
        }
        // Either way the entry is gone, so the next case begins with a true first tap.
        EXPECT_EQ(pending(), 0u);
        clock += 1s;
    }
    EXPECT_TRUE(log.has(spdlog::level::info, "Trigger for scene: s1 was consumed by double-tap, skipping delayed emit"));
    EXPECT_TRUE(log.has(spdlog::level::info,
                        "[SHORTCUT] Double-tap DETECTED for scene: s1 (elapsed: 120ms < 300ms window), will emit "
                        "skip_llm=true"));
    EXPECT_TRUE(log.has(spdlog::level::info, "[SHORTCUT] First tap too old (300ms >= 300ms), treating as new single-tap"));
}

TEST_F(HandlerTest, PressAfterADoubleTapIsANewFirstTap) {
    recording(true);
    press("s1");
    clock += 100ms;
    press("s1");
    clock += 100ms;
    press("s1");
    EXPECT_EQ(triggers(), std::vector<std::string>{kDouble});
    // The presses at 0 and 200 ms start timers, while the one at 100 ms completes the double tap
    // and starts none.
    ASSERT_EQ(timer.works.size(), 2u);
    timer.fire(0);  // the first press's timer finds the third press's entry
    EXPECT_EQ(triggers(), (std::vector<std::string>{kDouble, kSingle}));
    // The entry was already taken by the first timer, so the third press is sent once and not
    // twice.
    timer.fire(1);
    EXPECT_EQ(triggers().size(), 2u);
}

TEST_F(HandlerTest, ScenesKeepTheirOwnFirstTaps) {
    recording(true);
    press("s1");
    clock += 50ms;
    // Only 50 ms after s1, yet no double tap, because first taps are looked up by scene.
    press("s2");
    EXPECT_TRUE(triggers().empty());
    EXPECT_EQ(pending(), 2u);
    timer.fire(0);
    timer.fire(1);
    EXPECT_EQ(triggers(), (std::vector<std::string>{kSingle, R"({"sceneId":"s2","skipLlm":false})"}));
}

TEST_F(HandlerTest, ReleasesAreIgnored) {
    release("s1");
    recording(true);
    release("s1");
    EXPECT_TRUE(events.events().empty());
    EXPECT_TRUE(timer.works.empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(HandlerTest, RecordingStoppedInsideTheWindowStillGetsTheSingleTap) {
    recording(true);
    press("s1");
    // The decision to wait was made at the press; the timer's work sends the tap even though
    // recording has ended.
    recording(false);
    timer.fire(0);
    EXPECT_EQ(triggers(), std::vector<std::string>{kSingle});
}

TEST_F(HandlerTest, WithoutATimerThePressIsSentAtOnce) {
    timer.refuse = true;
    recording(true);
    press("s1");
    EXPECT_EQ(triggers(), std::vector<std::string>{kSingle});
    // With no timer to collect it later, the entry must not stay behind, or the next press could
    // be taken for a double tap.
    EXPECT_EQ(pending(), 0u);
}

TEST_F(HandlerTest, UnusableStateAndLocks) {
    // A poisoned is-recording lock reads as idle.
    test_support::poison(state->is_recording);
    press("s1");
    EXPECT_EQ(triggers(), std::vector<std::string>{kSingle});

    // No state at all: logged, nothing sent.
    events.clear();
    shortcuts::HandlerContext stateless{nullptr, events, timer, [this] { return clock; }};
    shortcuts::register_shortcut_handler(stateless, "s1", HotKeyState::pressed);
    EXPECT_TRUE(events.events().empty());
    EXPECT_TRUE(log.has(spdlog::level::err, "Failed to get AppState for scene: s1"));
}

TEST_F(HandlerTest, RefusedEmitIsLogged) {
    events.fail_every_emit();
    press("s1");
    EXPECT_TRUE(log.has(spdlog::level::err, "[EMIT] Failed to emit shortcut event: sink refused the event"));
    // The success line must be absent as well, so that the log does not claim both outcomes.
    EXPECT_FALSE(log.has(spdlog::level::info, "[EMIT] Successfully emitted shortcut-triggered: scene_id=s1, skip_llm=false"));
}

TEST(ThreadTapTimer, SendsTheSingleTapFromItsOwnThread) {
    auto state = std::make_shared<app::AppState>();
    **state->is_recording.lock() = true;
    RecordingSink events;
    {
        shortcuts::ThreadTapTimer timer;
        // No clock is passed here, so the context falls back on its default.
        shortcuts::HandlerContext context{state, events, timer};
        shortcuts::register_shortcut_handler(context, "s1", HotKeyState::pressed);
        // Waits up to 10 s for the event but returns when it arrives; the inner block then
        // destroys the timer before the final counts.
        EXPECT_TRUE(events.wait_for("shortcut-triggered", 10s));
    }
    EXPECT_EQ(events.named("shortcut-triggered").size(), 1u);
    EXPECT_TRUE((*state->pending_first_taps.lock())->empty());
}

TEST(EscCancelHandler, EachPressSendsOneEvent) {
    test_support::CapturedLogger log{"shortcuts"};
    RecordingSink events;
    shortcuts::esc_cancel_handler(events, HotKeyState::pressed);
    shortcuts::esc_cancel_handler(events, HotKeyState::released);
    ASSERT_EQ(events.events().size(), 1u);
    EXPECT_EQ(events.events()[0].name, "esc-cancel-triggered");
    // The event carries no data, so its payload is JSON null; the release in between adds nothing.
    EXPECT_EQ(events.events()[0].payload, "null");

    events.fail_every_emit();
    shortcuts::esc_cancel_handler(events, HotKeyState::pressed);
    EXPECT_TRUE(log.has(spdlog::level::err, "[ESC] Failed to emit esc-cancel-triggered event: sink refused the event"));
}

}  // namespace
