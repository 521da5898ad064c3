/*
 * Sends events by name through events::send into a recording sink and checks which window each was
 * addressed to. The name alone selects the route, and a sink's error comes back to the caller
 * unchanged on both routes.
 */
#include "events/event_sink.h"

#include <gtest/gtest.h>

#include <string>

#include "support/recording_sink.h"

namespace {

TEST(EventSink, SendRoutesFloatPanelEventsToThatWindowOnly) {
    struct Case {
        const char* name;
        const char* window;  // "" for every window
    };
    // Matching a prefix would not be enough: "streaming-recording-stopped" goes to every window,
    // while the other "streaming-" names here go to the float panel.
    const Case cases[] = {
        {"vad-status", "float-panel"},
        {"streaming-partial-update", "float-panel"},
        {"streaming-final-update", "float-panel"},
        {"streaming-text-update", "float-panel"},
        {"float-panel-update", "float-panel"},
        {"float-panel-hide", "float-panel"},
        {"preview-window-hide", "float-panel"},
        {"preview-text-update", "float-panel"},
        {"recording-started", ""},
        {"transcription-result", ""},
        {"streaming-recording-stopped", ""},
        {"download-progress", ""},
        {"keyhook:key-event", ""},
    };
    for (const auto& c : cases) {
        // A fresh sink per case keeps the count at exactly one event.
        test_support::RecordingSink sink;
        const json::Value payload(json::Object{json::Member{"isSpeaking", json::Value(true), {}}});
        ASSERT_TRUE(events::send(sink, c.name, payload).ok());
        const auto recorded = sink.events();
        ASSERT_EQ(recorded.size(), 1u) << c.name;
        EXPECT_EQ(recorded[0].name, c.name);
        EXPECT_EQ(recorded[0].window, c.window) << c.name;
        EXPECT_EQ(recorded[0].payload, R"({"isSpeaking":true})");
    }
}

TEST(EventSink, SendPassesOnTheSinksFailure) {
    test_support::RecordingSink sink;
    sink.fail_every_emit();
    // The first name takes the targeted route and the second the broadcast route, so both must
    // report the failure.
    EXPECT_EQ(events::send(sink, "vad-status", json::Value(nullptr)).error(), "sink refused the event");
    EXPECT_EQ(events::send(sink, "recording-started", json::Value(nullptr)).error(), "sink refused the event");
}

}  // namespace
