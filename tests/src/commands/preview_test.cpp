// The preview text commands through the dispatcher: appending without a
// separator (the audio loop's finals join with a space), the events to the
// float panel, the log lines, and poisoned locks.
#include "commands/preview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "audio/recognition_task.h"
#include "src/dispatcher/harness.h"
#include "support/poison.h"
#include "support/spdlog_capture.h"

namespace {

// text() and visible() read the state directly, so a test can tell what a command stored from what
// it answered, even when the answer is an error.
class PreviewCommands : public ::testing::Test {
protected:
    std::string answer(const std::string& name, const std::string& payload = "{}") {
        return app.answer_text(name, payload);
    }
    // lock() yields a result that holds a guard, hence the two dereferences; the guard lasts until
    // the copy is made. A poisoned lock has no guard to reach, so a test that poisons one of the
    // two locks reads just the other.
    std::string text() { return **app.context.state->preview_text.lock(); }
    bool visible() { return **app.context.state->preview_visible.lock(); }

    test_support::DispatchHarness app;
};

TEST_F(PreviewCommands, AppendJoinsWithoutASeparatorAndTellsTheFloatPanel) {
    EXPECT_EQ(answer("append_preview_text", R"({"text":"A"})"), "null");
    EXPECT_EQ(answer("append_preview_text", R"({"text":"B"})"), "null");
    EXPECT_EQ(answer("get_preview_text"), R"("AB")");
    EXPECT_TRUE(visible());
    const auto sent = app.events.named("preview-text-update");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].payload, R"({"fullText":"AB","segmentText":"B"})");
    EXPECT_EQ(sent[1].window, "float-panel");

    // An empty append changes nothing but still marks and tells.
    ASSERT_TRUE(locks::set_unless_poisoned(app.context.state->preview_visible, false));
    // The flag was lowered first, so finding it true again proves that the empty append raised it.
    EXPECT_EQ(answer("append_preview_text", R"({"text":""})"), "null");
    EXPECT_EQ(text(), "AB");
    EXPECT_TRUE(visible());
    EXPECT_EQ(app.events.named("preview-text-update").back().payload, R"({"fullText":"AB","segmentText":""})");
}

TEST_F(PreviewCommands, TheAudioLoopsFinalsJoinWithOneSpaceInTheSameText) {
    audio::capture::RecognitionContext loop;
    // The loop gets a pointer to the state's own text, not a copy, so a final it delivers and a
    // command's append build up one string.
    loop.preview_text = {app.context.state, &app.context.state->preview_text};
    std::size_t active = 0;
    for (const char* final_text : {"A", "B"}) {
        audio::capture::RecognitionResult result{.text = final_text, .kind = audio::capture::RecognitionKind::Final};
        audio::capture::deliver_result(result, audio::capture::DeliveryForm::Recording, 0, active, loop);
    }
    EXPECT_EQ(answer("get_preview_text"), R"("A B")");
    // The separator comes from the loop's side: "A" and "B" became "A B", and the command then
    // adds "C" directly.
    EXPECT_EQ(answer("append_preview_text", R"({"text":"C"})"), "null");
    EXPECT_EQ(text(), "A BC");
}

TEST_F(PreviewCommands, UpdateReplacesQuietlyAndClearEmptiesAndHides) {
    EXPECT_EQ(answer("update_preview_text", R"({"text":"整段文字"})"), "null");
    EXPECT_EQ(text(), "整段文字");
    EXPECT_EQ(answer("update_preview_text", R"({"text":""})"), "null");
    EXPECT_EQ(text(), "");
    EXPECT_TRUE(app.events.events().empty());

    // Raised by hand first, since the flag could otherwise be false without clear having done
    // anything.
    ASSERT_TRUE(locks::set_unless_poisoned(app.context.state->preview_visible, true));
    EXPECT_EQ(answer("clear_preview_text"), "null");
    EXPECT_EQ(answer("get_preview_text"), R"("")");
    EXPECT_FALSE(visible());
    ASSERT_EQ(app.events.events().size(), 1u);
    EXPECT_EQ(app.events.events()[0].name, "preview-window-hide");
    EXPECT_EQ(app.events.events()[0].payload, "null");
    EXPECT_EQ(app.events.events()[0].window, "float-panel");
}

TEST_F(PreviewCommands, DictatedTextIsLoggedAtDebugOnlyAndCountedInCharacters) {
    test_support::CapturedLogger log("commands::preview");
    // The window is registered but not shown, which gives the "exists: true" and "visibility:
    // false" lines below.
    app.windows.add("preview");
    EXPECT_EQ(answer("append_preview_text", R"({"text":"你好"})"), "null");
    EXPECT_EQ(answer("update_preview_text", R"({"text":"早上好"})"), "null");
    const auto lines = log.lines();
    const auto has = [&](spdlog::level::level_enum level, const std::string& line) {
        return std::find(lines.begin(), lines.end(), test_support::LoggedLine{level, line}) != lines.end();
    };
    // "你好" is 6 bytes in UTF-8 but is counted as 2, so a byte length would fail here.
    EXPECT_TRUE(has(spdlog::level::info, "[Preview] Appending preview text: 2 chars"));
    EXPECT_TRUE(has(spdlog::level::info, "[Preview] Full text after append: 2 chars"));
    EXPECT_TRUE(has(spdlog::level::info, "[Preview] Preview window exists: true"));
    EXPECT_TRUE(has(spdlog::level::info, "[Preview] Preview window visibility: false"));
    EXPECT_TRUE(has(spdlog::level::info, "[Preview] Updated preview text to 3 chars"));
    EXPECT_TRUE(has(spdlog::level::debug, "[Preview] Appended content: \"你好\""));
    for (const auto& [level, line] : lines) {
        // spdlog orders its levels upwards from trace, so this passes over trace and debug and
        // checks the rest, warnings and errors included.
        if (level < spdlog::level::info) continue;
        EXPECT_EQ(line.find("你好"), std::string::npos) << line;
        EXPECT_EQ(line.find("早上好"), std::string::npos) << line;
    }
}

TEST_F(PreviewCommands, APoisonedTextLockFailsEveryCommandBeforeAnyChange) {
    test_support::poison(app.context.state->preview_text);
    // The commands share one payload; those that take no text ignore it. The flag staying false
    // and the empty event list show that the text lock is taken before the flag is set or an event
    // sent.
    for (const char* command : {"get_preview_text", "clear_preview_text", "update_preview_text", "append_preview_text"}) {
        EXPECT_EQ(answer(command, R"({"text":"x"})"), "error: poisoned lock: another task failed inside") << command;
    }
    EXPECT_FALSE(visible());
    EXPECT_TRUE(app.events.events().empty());
}

TEST_F(PreviewCommands, APoisonedVisibleLockFailsAfterTheTextChangedWithNoEvent) {
    ASSERT_EQ(answer("update_preview_text", R"({"text":"A"})"), "null");
    // Append and clear change the text, then lock the flag, then send the event. A failure at the
    // middle step leaves the text changed, so an error answer doesn't mean that nothing happened.
    test_support::poison(app.context.state->preview_visible);
    EXPECT_EQ(answer("append_preview_text", R"({"text":"B"})"), "error: poisoned lock: another task failed inside");
    EXPECT_EQ(text(), "AB");
    EXPECT_EQ(answer("clear_preview_text"), "error: poisoned lock: another task failed inside");
    EXPECT_EQ(text(), "");
    EXPECT_TRUE(app.events.events().empty());
}

TEST_F(PreviewCommands, ARefusedEventKeepsTheChange) {
    // The event is sent last, so its refusal doesn't undo the text and the flag. A caller that
    // repeats the append after this error would add the piece twice.
    app.events.fail_every_emit();
    EXPECT_EQ(answer("append_preview_text", R"({"text":"A"})"),
              "error: Failed to emit preview-text-update: sink refused the event");
    EXPECT_EQ(text(), "A");
    EXPECT_TRUE(visible());
    EXPECT_EQ(answer("clear_preview_text"), "error: Failed to emit preview-window-hide: sink refused the event");
    EXPECT_EQ(text(), "");
    EXPECT_FALSE(visible());
}

TEST_F(PreviewCommands, ATextArgumentIsRequired) {
    // The number isn't turned into a string: a wrong type is refused with no event sent, and gets
    // another message than a missing key.
    EXPECT_EQ(answer("append_preview_text", R"({"text":5})"),
              "error: invalid args `text` for command `append_preview_text`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(answer("update_preview_text"),
              "error: invalid args `text` for command `update_preview_text`: "
              "command update_preview_text missing required key text");
    EXPECT_TRUE(app.events.events().empty());
}

}  // namespace
