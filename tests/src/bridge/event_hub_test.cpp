/*
 * Checks how the event hub formats events, routes them to window streams and ends those streams.
 * An emit queues the finished text on each matching subscription, and the test reads it back later
 * with a wait of zero, so no threads are needed. A stream can end by unsubscribing, by closing the
 * hub or by falling behind, and in each case what was queued can still be read first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "bridge/event_hub.h"
#include "json/value.h"

namespace {

using namespace std::chrono_literals;

// What a subscription holds now, without waiting.
std::string drain(bridge::Subscription& subscription) { return subscription.next(0ms).value_or("<ended>"); }

TEST(EventHub, WritesServerSentEventText) {
    EXPECT_EQ(bridge::event_text("vad-status", json::Value(json::Object{{"isVoice", true, {}}})),
              "event: vad-status\ndata: {\"isVoice\":true}\n\n");
    EXPECT_EQ(bridge::event_text("app-ready", json::Value()), "event: app-ready\ndata: null\n\n");
}

TEST(EventHub, EachStreamHearsItsWindowAndEveryWindowEvents) {
    bridge::EventHub hub;
    auto main = hub.subscribe("main", false);
    auto panel = hub.subscribe("float-panel", false);
    // The flag makes this stream hear events for other windows too, including "pick", which has no
    // stream of its own.
    auto all = hub.subscribe("main", true);

    ASSERT_TRUE(hub.emit("a", json::Value()));
    ASSERT_TRUE(hub.emit_to("float-panel", "b", json::Value()));
    ASSERT_TRUE(hub.emit_to("main", "c", json::Value()));
    ASSERT_TRUE(hub.emit_to("pick", "d", json::Value()));

    const auto text = [](const char* name) { return bridge::event_text(name, json::Value()); };
    EXPECT_EQ(drain(*main), text("a") + text("c"));
    EXPECT_EQ(drain(*panel), text("a") + text("b"));
    EXPECT_EQ(drain(*all), text("a") + text("b") + text("c") + text("d"));
    // An open stream with nothing queued gives empty text; an ended one gives no value.
    EXPECT_EQ(drain(*main), "");
}

TEST(EventHub, AStreamThatFallsBehindIsDroppedAndKeepsWhatWasQueued) {
    struct Case {
        bridge::QueueLimits limits;
        int kept;
    };
    const std::string event = bridge::event_text("e", json::Value());
    // Either limit can drop the stream. Two event lengths leave room for two events, and a limit
    // of one byte still admits the first.
    const Case cases[] = {
        {{3, 1u << 20}, 3},
        {{100, 2 * event.size()}, 2},
        {{100, 1}, 1},  // a first event always fits
    };
    for (const auto& c : cases) {
        bridge::EventHub hub(c.limits);
        auto slow = hub.subscribe("main", false);
        // Five events exceed every limit in the table. Emitting still succeeds, so a slow reader
        // does not fail the sender.
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(hub.emit("e", json::Value()));
        EXPECT_TRUE(slow->dropped());
        EXPECT_EQ(hub.subscriber_count(), 0u);
        std::string kept;
        for (int i = 0; i < c.kept; ++i) kept += event;
        EXPECT_EQ(drain(*slow), kept) << c.kept;
        EXPECT_EQ(slow->next(0ms), std::nullopt);
    }
}

TEST(EventHub, UnsubscribingAndClosingEndTheStreams) {
    bridge::EventHub hub;
    auto first = hub.subscribe("main", false);
    auto second = hub.subscribe("main", true);
    ASSERT_TRUE(hub.emit("kept", json::Value()));
    hub.unsubscribe(first);
    ASSERT_TRUE(hub.emit("later", json::Value()));
    EXPECT_EQ(drain(*first), bridge::event_text("kept", json::Value()));
    EXPECT_EQ(first->next(0ms), std::nullopt);
    // Unsubscribing ends the stream without marking it as dropped, which is kept for readers that
    // fell behind.
    EXPECT_FALSE(first->dropped());

    hub.close_all();
    EXPECT_EQ(hub.subscriber_count(), 0u);
    EXPECT_EQ(drain(*second), bridge::event_text("kept", json::Value()) + bridge::event_text("later", json::Value()));
    EXPECT_EQ(second->next(1s), std::nullopt);
}

TEST(EventHub, RefusesANameThatWouldBreakTheFraming) {
    bridge::EventHub hub;
    auto main = hub.subscribe("main", true);
    // A line break in the name would end the event line early and let the rest pass as fields of
    // its own. A lone carriage return also ends a line in this format.
    for (const char* name : {"a\nevent: forged", "a\rb", "\n"}) {
        EXPECT_FALSE(hub.emit(name, json::Value())) << name;
        EXPECT_FALSE(hub.emit_to("main", name, json::Value())) << name;
    }
    // The stream hears every window, so its empty queue shows that a refused event was not queued
    // in part.
    EXPECT_EQ(drain(*main), "");
}

}  // namespace
