/*
 * Checks that a context built from an application handle shares the handle's objects instead of
 * copying them, and that a part missing from the handle leaves the matching part of the context
 * empty. Each test fills in the handle fields it needs, builds the context, then delivers through
 * it or compares what both sides point at. The loop context nests a recognition context, so the
 * last test covers the same sharing one level down.
 */
#include "app/recognition_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "performance/state.h"
#include "support/gguf_writer.h"
#include "support/recording_sink.h"

namespace {

using audio::capture::DeliveryForm;
using audio::capture::RecognitionKind;
using audio::capture::RecognitionResult;

TEST(RecognitionContext, FinalsReachTheStatesPreviewText) {
    app::AppHandle handle;
    handle.state = std::make_shared<app::AppState>();
    handle.services = std::make_shared<config::AppServices>();
    auto sink = std::make_shared<test_support::RecordingSink>();
    handle.events = sink;
    int recorded = 0;
    auto context = app::recognition_context(handle, [&](const std::string&, const std::string&, double, double) {
        ++recorded;
    });
    EXPECT_EQ(context.services, handle.services);
    ASSERT_TRUE(context.record_speed);
    context.record_speed("m", "Auto", 1, 1);
    EXPECT_EQ(recorded, 1);

    **handle.state->preview_text.lock() = "earlier";
    std::size_t active = 1;
    // The text seeded above tells appending from replacing: a final is joined to it with one
    // blank, so "earlier" and "more" give "earlier more".
    audio::capture::deliver_result(RecognitionResult{"more", 0, 1000, 0, 1, RecognitionKind::Final, 0},
                                   DeliveryForm::Recording, 0, active, context);
    EXPECT_EQ(**handle.state->preview_text.lock(), "earlier more");
    EXPECT_EQ(sink->named("transcription-result").size(), 1u);

    // The preview keeps the state alive after the handle lets go of it.
    handle.state.reset();
    ASSERT_TRUE(context.preview_text);
    EXPECT_EQ(**context.preview_text->lock(), "earlier more");
}

TEST(RecognitionContext, SegmentsReachTheRegisteredSpeedTracker) {
    app::AppHandle handle;
    handle.performance =
        commands::performance::init_performance_tracker(std::filesystem::path(test_support::temp_dir()) / "tmp");
    // No recorder is passed here, so record_speed has to come from the handle's tracker.
    const auto context = app::recognition_context(handle);
    ASSERT_TRUE(context.record_speed);
    context.record_speed("sensevoice-small", "Auto", 10.0, 0.5);
    const auto stats = handle.performance->tracker.get_model_stats("sensevoice-small", "Auto");
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->samples, 1u);
    // The factor is processing time over audio length, 0.5 / 10.0 = 0.05; with a single sample the
    // average is that value.
    EXPECT_DOUBLE_EQ(stats->avg_rtf, 0.05);
}

TEST(RecognitionContext, AnEmptyHandleGivesAnEmptyContext) {
    const auto context = app::recognition_context(app::AppHandle{});
    EXPECT_FALSE(context.services);
    EXPECT_FALSE(context.events);
    EXPECT_FALSE(context.preview_text);
    EXPECT_FALSE(context.record_speed);
    // The recogniser does not depend on the handle, so it is set even when the other members
    // checked here are empty.
    EXPECT_TRUE(context.recognize);
}

// The audio loop reads the state's streaming mode and fills its preview.
TEST(RecognitionContext, TheLoopContextSharesTheStatesFields) {
    app::AppHandle handle;
    handle.state = std::make_shared<app::AppState>();
    **handle.state->streaming_mode.lock() = false;
    const auto context = app::loop_context(handle);
    ASSERT_TRUE(context.streaming_mode);
    EXPECT_FALSE(**context.streaming_mode->lock());
    // Comparing addresses proves that the loop writes into the state's own member, not into a copy
    // that nobody reads.
    EXPECT_EQ(context.recognition.preview_text.get(), &handle.state->preview_text);
    // Without a state the pointer itself is null, so it has to be tested before it is locked.
    EXPECT_FALSE(app::loop_context(app::AppHandle{}).streaming_mode);
}

}  // namespace
