/*
 * Checks the program's shared state record and the handle that carries it: the starting values,
 * what a poisoned lock does to its readers and writers, and that copies of a handle reach the same
 * records. Each test builds its own AppState, so a poisoned field does not reach the next test.
 */
#include "app/app_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/app_handle.h"
#include "support/poison.h"
#include "support/recording_sink.h"

namespace {

TEST(AppState, StartsWithItsInitialValues) {
    app::AppState state;
    // lock() gives a result that can fail: the first star takes the guard out of it, and the next
    // step reaches the value.
    EXPECT_TRUE((*state.registered_shortcuts.lock())->empty());
    EXPECT_EQ(**state.tray.lock(), nullptr);
    EXPECT_FALSE(**state.float_panel_visible.lock());
    EXPECT_EQ(**state.audio_capture.lock(), nullptr);
    EXPECT_TRUE((*state.pending_first_taps.lock())->empty());
    EXPECT_TRUE(state.clipboard_lock.lock().ok());
    EXPECT_TRUE(**state.streaming_mode.lock());
    EXPECT_FALSE(**state.esc_registered.lock());
    EXPECT_TRUE((*state.preview_text.lock())->empty());
    EXPECT_FALSE(**state.preview_visible.lock());
    EXPECT_FALSE(**state.is_recording.lock());
}

TEST(AppState, APoisonedFieldFailsWhereItIsNeededAndIsSkippedWhereItIsAMark) {
    app::AppState state;
    **state.preview_text.lock() = "kept";
    // Poisoned after the write above, because a poisoned lock no longer hands out its value.
    test_support::poison(state.preview_text);
    test_support::poison(state.preview_visible);
    test_support::poison(state.streaming_mode);

    // A step that needs the value fails with the lock's text.
    auto preview = state.preview_text.lock();
    ASSERT_FALSE(preview.ok());
    EXPECT_EQ(preview.error(), "poisoned lock: another task failed inside");

    // A step that only keeps a mark skips the field and goes on.
    EXPECT_FALSE(locks::set_unless_poisoned(state.preview_visible, true));
    // The healthy field for comparison: the mark is stored and the call reports true.
    EXPECT_TRUE(locks::set_unless_poisoned(state.float_panel_visible, true));
    EXPECT_TRUE(**state.float_panel_visible.lock());
    // The field starts out true, so a false here can come from the fallback alone.
    EXPECT_FALSE(locks::read_or(state.streaming_mode, false));  // counts as off
    EXPECT_TRUE(locks::read_or(state.streaming_mode, true));

    // Each field has its own lock: the others are untouched.
    EXPECT_TRUE(state.is_recording.lock().ok());
    EXPECT_TRUE(state.clipboard_lock.lock().ok());
}

TEST(AppHandle, HoldsSharedRecordsWithTheTrackersAbsent) {
    auto sink = std::make_shared<test_support::RecordingSink>();
    app::AppHandle handle{std::make_shared<app::AppState>(), std::make_shared<config::AppServices>(), nullptr, nullptr,
                          sink};
    // Copies the pointers, not the records: a write or an event through the copy must show up
    // through the original.
    app::AppHandle copy = handle;
    **copy.state->preview_text.lock() = "shared";
    EXPECT_EQ(**handle.state->preview_text.lock(), "shared");
    EXPECT_EQ(copy.services, handle.services);
    EXPECT_EQ(handle.performance, nullptr);
    EXPECT_EQ(handle.llm_performance, nullptr);
    ASSERT_TRUE(events::send(*copy.events, "recording-started", json::Value(nullptr)).ok());
    EXPECT_EQ(sink->named("recording-started").size(), 1u);
}

}  // namespace
