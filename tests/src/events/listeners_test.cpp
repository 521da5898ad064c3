/*
 * Covers two sinks: one that calls in-process handlers registered by event name, and one that
 * forwards to a target until it is closed. Handlers run during the emit call, in the order they
 * were registered, and an event without handlers still succeeds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events/listeners.h"
#include "support/recording_sink.h"

namespace {

TEST(EventListeners, EachEmissionReachesTheHandlersOfItsName) {
    events::EventListeners listeners;
    std::vector<std::string> heard;
    listeners.listen("app-ready", [&](const json::Value&) { heard.push_back("first"); });
    listeners.listen("app-ready", [&](const json::Value&) { heard.push_back("second"); });
    listeners.listen("other", [&](const json::Value&) { heard.push_back("other"); });
    EXPECT_TRUE(listeners.emit("app-ready", json::Value(nullptr)));
    // The window plays no part in choosing handlers, so both run again.
    EXPECT_TRUE(listeners.emit_to("main", "app-ready", json::Value(nullptr)));
    EXPECT_TRUE(listeners.emit("unheard", json::Value(nullptr)));
    EXPECT_EQ(heard, (std::vector<std::string>{"first", "second", "first", "second"}));
}

TEST(EventListeners, AHandlerMayListenAgain) {
    events::EventListeners listeners;
    int calls = 0;
    listeners.listen("a", [&](const json::Value&) {
        ++calls;
        // A handler added while its event is being delivered waits for the next emission, so calls
        // stays at 1.
        listeners.listen("a", [&](const json::Value&) { ++calls; });
    });
    EXPECT_TRUE(listeners.emit("a", json::Value(nullptr)));
    EXPECT_EQ(calls, 1);
}

TEST(ClosableSink, PassesEmissionsUntilClosed) {
    test_support::RecordingSink target;
    events::ClosableSink sink(target);
    EXPECT_TRUE(sink.emit("a", json::Value(1)));
    EXPECT_TRUE(sink.emit_to("main", "b", json::Value(2)));
    sink.close();
    const auto refused = sink.emit("c", json::Value(3));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the application is shutting down");
    EXPECT_FALSE(sink.emit_to("main", "d", json::Value(4)));
    // Still two events: after close, both kinds of emission fail without reaching the target.
    ASSERT_EQ(target.events().size(), 2u);
    EXPECT_EQ(target.events()[1].window, "main");
}

}  // namespace
