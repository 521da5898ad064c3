#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "commands/shortcuts.h"
#include "src/dispatcher/harness.h"
#include "support/fake_hotkeys.h"
#include "support/poison.h"
#include "support/recording_sink.h"
#include "support/spdlog_capture.h"

namespace {

namespace cmd = commands::shortcuts;
using Texts = std::vector<std::string>;

class ShortcutCommandsTest : public ::testing::Test {
protected:
    template <class T>
    std::string error_of(const utils::Result<T>& result) {
        return result ? "ok" : result.error();
    }
    Texts listed() { return cmd::get_registered_shortcuts(state); }
    bool escape_flag() { return **state->esc_registered.lock(); }

    test_support::CapturedLogger log{"commands::shortcuts"};
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
    test_support::RecordingSink events;
    test_support::FakeHotKeys facility;
    shortcuts::ThreadTapTimer timer;
    shortcuts::HotKeys hotkeys{facility, timer};
    cmd::ShortcutDeps deps{&hotkeys, state, events};
};

TEST_F(ShortcutCommandsTest, SpellingsOfOneCombinationShareTheirEntries) {
    ASSERT_EQ(error_of(cmd::register_shortcut(deps, "ctrl+shift+a", "dictate")), "ok");
    ASSERT_EQ(error_of(cmd::register_shortcut(deps, "Shift+Control+KeyA", "dictate")), "ok");
    ASSERT_EQ(error_of(cmd::register_shortcut(deps, "F5", "other")), "ok");
    EXPECT_EQ(listed(), (Texts{"shift+control+KeyA", "shift+control+KeyA", "F5"}));
    EXPECT_TRUE(log.has(spdlog::level::info, "Shortcut registered successfully: shift+control+KeyA"));

    // The handler is bound to its scene.
    ASSERT_TRUE(facility.tap("F5"));
    ASSERT_EQ(events.named("shortcut-triggered").size(), 1u);
    EXPECT_EQ(events.named("shortcut-triggered")[0].payload, R"({"sceneId":"other","skipLlm":false})");

    ASSERT_EQ(error_of(cmd::unregister_shortcut(deps, " CTRL + shift + a")), "ok");
    EXPECT_EQ(listed(), Texts{"F5"});
    EXPECT_EQ(facility.calls.back(), "unregister shift+control+KeyA");
}

TEST_F(ShortcutCommandsTest, FailuresLeaveTheListAsItWas) {
    ASSERT_EQ(error_of(cmd::register_shortcut(deps, "alt+b", "s")), "ok");

    EXPECT_EQ(error_of(cmd::register_shortcut(deps, "b+alt", "s")),
              "Invalid shortcut format: modifier \"alt\" after the key \"KeyB\"");
    EXPECT_TRUE(log.has(spdlog::level::err, "Failed to parse shortcut: modifier \"alt\" after the key \"KeyB\""));
    EXPECT_EQ(error_of(cmd::unregister_shortcut(deps, "alt+")), "Invalid shortcut format: empty token in \"alt+\"");
    EXPECT_EQ(facility.calls.size(), 1u);  // the facility saw neither

    facility.refuse = "taken";
    EXPECT_EQ(error_of(cmd::register_shortcut(deps, "alt+c", "s")), "Failed to register shortcut: taken");
    EXPECT_TRUE(log.has(spdlog::level::err, "Failed to register shortcut: taken"));
    EXPECT_EQ(error_of(cmd::unregister_shortcut(deps, "alt+b")), "Failed to unregister shortcut: taken");
    EXPECT_EQ(error_of(cmd::unregister_all_shortcuts(deps)), "Failed to unregister all shortcuts: taken");
    EXPECT_EQ(listed(), Texts{"alt+KeyB"});
}

TEST_F(ShortcutCommandsTest, WithoutHotKeysEveryBindingFails) {
    cmd::ShortcutDeps none{nullptr, state, events};
    const std::string why(cmd::kNoHotKeys);
    EXPECT_EQ(error_of(cmd::register_shortcut(none, "alt+b", "s")), "Failed to register shortcut: " + why);
    EXPECT_EQ(error_of(cmd::unregister_shortcut(none, "alt+b")), "Failed to unregister shortcut: " + why);
    EXPECT_EQ(error_of(cmd::unregister_all_shortcuts(none)), "Failed to unregister all shortcuts: " + why);
    EXPECT_EQ(error_of(cmd::register_esc_cancel(none)), "Failed to register ESC shortcut: " + why);
    EXPECT_TRUE(listed().empty());
    EXPECT_FALSE(escape_flag());
}

TEST_F(ShortcutCommandsTest, UnusableListIsSkipped) {
    test_support::poison(state->registered_shortcuts);
    EXPECT_EQ(error_of(cmd::register_shortcut(deps, "alt+b", "s")), "ok");
    EXPECT_EQ(error_of(cmd::unregister_all_shortcuts(deps)), "ok");
    EXPECT_TRUE(listed().empty());
    EXPECT_TRUE(cmd::get_registered_shortcuts(nullptr).empty());
}

TEST_F(ShortcutCommandsTest, EscapeIsBoundOnceAndReleasedOnce) {
    ASSERT_EQ(error_of(cmd::register_esc_cancel(deps)), "ok");
    ASSERT_EQ(error_of(cmd::register_esc_cancel(deps)), "ok");
    EXPECT_TRUE(log.has(spdlog::level::info, "[ESC] ESC cancel shortcut already registered, skipping"));
    EXPECT_EQ(facility.calls, Texts{"register Escape"});
    ASSERT_TRUE(facility.tap("Escape"));
    EXPECT_EQ(events.named("esc-cancel-triggered").size(), 1u);

    ASSERT_EQ(error_of(cmd::unregister_esc_cancel(deps)), "ok");
    ASSERT_EQ(error_of(cmd::unregister_esc_cancel(deps)), "ok");
    EXPECT_TRUE(log.has(spdlog::level::info, "[ESC] ESC cancel shortcut not registered, skipping unregister"));
    EXPECT_EQ(facility.calls, (Texts{"register Escape", "unregister Escape"}));
    EXPECT_FALSE(escape_flag());
}

TEST_F(ShortcutCommandsTest, RefusedEscapeKeepsTheFlag) {
    facility.refuse = "held elsewhere";
    EXPECT_EQ(error_of(cmd::register_esc_cancel(deps)), "Failed to register ESC shortcut: held elsewhere");
    EXPECT_TRUE(log.has(spdlog::level::err, "[ESC] Failed to register ESC shortcut: held elsewhere"));
    EXPECT_FALSE(escape_flag());

    facility.refuse.reset();
    ASSERT_EQ(error_of(cmd::register_esc_cancel(deps)), "ok");
    facility.refuse = "busy";
    EXPECT_EQ(error_of(cmd::unregister_esc_cancel(deps)), "Failed to unregister ESC shortcut: busy");
    EXPECT_TRUE(escape_flag());
}

TEST_F(ShortcutCommandsTest, EscapeCanBeBoundAgainAfterUnregisteringAll) {
    ASSERT_EQ(error_of(cmd::register_esc_cancel(deps)), "ok");
    ASSERT_EQ(error_of(cmd::unregister_all_shortcuts(deps)), "ok");
    EXPECT_FALSE(escape_flag());
    ASSERT_EQ(error_of(cmd::register_esc_cancel(deps)), "ok");
    EXPECT_EQ(facility.calls, (Texts{"register Escape", "unregister all", "register Escape"}));
    EXPECT_TRUE(facility.tap("Escape"));
}

TEST_F(ShortcutCommandsTest, PoisonedEscapeFlagFailsWithTheLockText) {
    test_support::poison(state->esc_registered);
    EXPECT_EQ(error_of(cmd::register_esc_cancel(deps)), std::string(locks::kPoisonedText));
    EXPECT_EQ(error_of(cmd::unregister_esc_cancel(deps)), std::string(locks::kPoisonedText));
    EXPECT_TRUE(facility.calls.empty());
}

// The six rows through the dispatcher, as the pages call them.
TEST(ShortcutRows, AnswerThroughTheDispatcher) {
    test_support::DispatchHarness app;
    test_support::FakeHotKeys facility;
    shortcuts::ThreadTapTimer timer;
    shortcuts::HotKeys hotkeys{facility, timer};
    app.context.state = std::make_shared<app::AppState>();
    app.context.hotkeys = &hotkeys;

    EXPECT_EQ(app.answer_text("register_shortcut", R"({"shortcut":"ctrl+shift+a","sceneId":"s"})"), "null");
    EXPECT_EQ(app.answer_text("register_shortcut", R"({"shortcut":"ctrl+","sceneId":"s"})"),
              "error: Invalid shortcut format: empty token in \"ctrl+\"");
    EXPECT_EQ(app.answer_text("get_registered_shortcuts"), R"(["shift+control+KeyA"])");
    EXPECT_EQ(app.answer_text("register_esc_cancel"), "null");
    EXPECT_EQ(app.answer_text("unregister_esc_cancel"), "null");
    EXPECT_EQ(app.answer_text("unregister_shortcut", R"({"shortcut":"Shift+Control+KeyA"})"), "null");
    EXPECT_EQ(app.answer_text("unregister_all_shortcuts"), "null");
    EXPECT_EQ(app.answer_text("get_registered_shortcuts"), "[]");

    app.context.hotkeys = nullptr;
    EXPECT_EQ(app.answer_text("register_esc_cancel"),
              "error: Failed to register ESC shortcut: " + std::string(commands::shortcuts::kNoHotKeys));
}

}  // namespace
