/*
 * Connects two recording sinks to one FanOut and checks that both receive each emission in order,
 * with name, payload and window intact. An error from one sink is returned to the caller, but
 * delivery to the rest still happens.
 */
#include <gtest/gtest.h>

#include "events/fan_out.h"
#include "support/recording_sink.h"

namespace {

using test_support::RecordingSink;

TEST(FanOut, EverySinkHearsEveryEmissionWithItsTarget) {
    RecordingSink first;
    RecordingSink second;
    events::FanOut both({&first, &second});

    ASSERT_TRUE(both.emit("app-ready", json::Value()));
    ASSERT_TRUE(both.emit_to("float-panel", "vad-status", json::Value("speech")));

    for (const auto* sink : {&first, &second}) {
        const auto events = sink->events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].name, "app-ready");
        EXPECT_EQ(events[0].window, "");
        EXPECT_EQ(events[1].name, "vad-status");
        // Payloads are recorded as JSON text, hence the quotes around the string.
        EXPECT_EQ(events[1].payload, "\"speech\"");
        EXPECT_EQ(events[1].window, "float-panel");
    }
}

TEST(FanOut, ARefusingSinkDoesNotKeepTheEmissionFromTheOthers) {
    RecordingSink refusing;
    refusing.fail_every_emit();
    RecordingSink after;
    // The refusing sink comes first, so stopping at the first error would leave the second one
    // empty.
    events::FanOut both({&refusing, &after});

    const auto sent = both.emit("navigate-to", json::Value("settings"));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "sink refused the event");
    EXPECT_EQ(after.named("navigate-to").size(), 1u);
    EXPECT_FALSE(both.emit_to("main", "navigate-to", json::Value()));
    EXPECT_EQ(after.named("navigate-to").size(), 2u);
}

}  // namespace
