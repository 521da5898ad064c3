/*
 * Checks how live transcription text leaves the worker. A committed and a tentative part are
 * joined into one StreamText, which emit_streaming_text turns into a window event, while
 * LiveTextTracker decides whether the text differs enough from the last one to be sent.
 */
#include "audio/streaming_events.h"

#include <gtest/gtest.h>

#include <string>

#include "support/recording_sink.h"
#include "support/spdlog_capture.h"

namespace {

using tonvera::streaming::StreamText;

StreamText text_of(std::string committed, std::string tentative) {
    // Braced initialisers are evaluated left to right, so the joined text is built before either
    // part is moved from. Reordering the members would join emptied strings.
    return StreamText{committed + tentative, std::move(committed), std::move(tentative)};
}

TEST(StreamingEvents, TextUpdateGoesToTheFloatPanel) {
    test_support::RecordingSink sink;
    audio::streaming::emit_streaming_text(&sink, text_of("hello ", "wor"), false);
    auto events = sink.named("streaming-text-update");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].window, "float-panel");
    // The delta field carries the tentative part, "wor", not the difference from an earlier
    // update.
    EXPECT_EQ(events[0].payload, R"({"displayText":"hello wor","delta":"wor","isFinal":false})");
}

TEST(StreamingEvents, ARefusedTextUpdateIsOnlyLogged) {
    test_support::RecordingSink sink;
    sink.fail_every_emit();
    test_support::CapturedLogger log("audio::streaming");
    audio::streaming::emit_streaming_text(&sink, text_of("a", ""), false);
    // The sink records the attempt before refusing it, so one event shows that there is no retry.
    EXPECT_EQ(sink.named("streaming-text-update").size(), 1u);
    EXPECT_TRUE(log.has(spdlog::level::err, "[StreamingWorker] Failed to emit streaming-text-update: sink refused the event"));
    audio::streaming::emit_streaming_text(nullptr, text_of("a", ""), false);  // no sink: nothing to send
}

TEST(LiveTextTracker, AnUpdateIsDueWheneverATextChanges) {
    struct Case {
        const char* committed;
        const char* tentative;
        bool due;
    };
    // Runs in order over one tracker.
    const Case cases[] = {
        {"", "", false},             // the empty start
        {"hello", "abc", true},      // first text
        {"hello", "abc", false},     // unchanged
        {"hello", "abd", true},      // same lengths, other tentative text
        {"hello he", "", true},      // committed grows, tentative shrinks
        {"hallo he", "", true},      // same length, committed corrected
        {"", "", true},              // reset to empty after text
    };
    // update_due also remembers the text it is given, so each row is judged against the row before
    // it and the rows cannot be reordered.
    audio::streaming::LiveTextTracker tracker;
    for (const auto& c : cases) {
        EXPECT_EQ(tracker.update_due(text_of(c.committed, c.tentative)), c.due)
            << '"' << c.committed << "\" + \"" << c.tentative << '"';
    }
}

}  // namespace
