/*
 * Follows dictated text from delivery or review to the paste, the session, the log line and the
 * armed last dictation. tiloma_deliver pastes directly, while tiloma_show_review stores a pending
 * payload and opens a window, and tiloma_commit later pastes the edited text into the target noted
 * when the review was shown. The pending review and the seams are process-wide, so the fixture
 * resets the review state before and after each test. The last two tests cover how the payload is
 * read from JSON and how the commands answer through the dispatcher.
 */
#include "review/review.h"

#include <gtest/gtest.h>

#include "inplace/inplace.h"
#include "json/write.h"
#include "src/dispatcher/harness.h"
#include "src/inplace/inplace_app.h"
#include "support/spdlog_capture.h"

namespace {

using namespace std::chrono_literals;
namespace review = commands::tiloma;
namespace inplace = commands::tiloma_inplace;

// Replaces whatever would make the tests slow or dependent on a desktop: waits are recorded,
// background work is dropped, and the active process and application ids are set by hand.
class Delivery : public ::testing::Test, protected test_support::InplaceApp {
protected:
    Delivery() {
        // The spawn seam discards its work, so nothing handed to it runs during or after a test.
        inplace::detail::set_seams({.now = {}, .spawn = [](std::function<void()>) {}});
        review::detail::reset();
        // Records the wait instead of sleeping; the callback captures this, so the destructor's
        // reset has to come before the fixture goes away.
        review::detail::set_commit_sleep([this](std::chrono::milliseconds wait) { waits_.push_back(wait); });
        log.desktop.app_ids = {{42, "org.example.Notes"}};
        app.app_root = [this] { return utils::Result<std::filesystem::path>(root_); };
    }
    ~Delivery() override { review::detail::reset(); }

    // Picks the texts put up for pasting out of the desktop's step list: "set 你好" yields "你好", and
    // other steps are skipped.
    std::vector<std::string> pastes() {
        std::vector<std::string> out;
        for (const auto& step : log.desktop.steps()) {
            if (step.starts_with("set ")) out.push_back(step.substr(4));
        }
        return out;
    }

    std::filesystem::path root_ = "/tmp/tiloma-root";
    std::vector<std::chrono::milliseconds> waits_;
};

TEST_F(Delivery, DeliverPastesThenRecordsTheDictation) {
    log.desktop.set_active_pid(42);
    ASSERT_TRUE(inplace::tiloma_deliver(app, {"你好", "ni hao", "scene-1", 3}));

    EXPECT_EQ(pastes(), std::vector<std::string>{"你好"});
    // After a paste the events module reports synthetic input.
    EXPECT_TRUE(commands::tiloma_events::is_synthetic_now());
    const auto session = commands::tiloma_events::current_session();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->pid, 42);
    EXPECT_EQ(session->scene_id, "scene-1");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // selectionChars counts characters and not bytes: "你好" is 2, though it takes 6 bytes in UTF-8.
    // The speech time given as 3 is written as 3.0.
    for (const char* member : {R"("kind":"dictation")", R"("selectionChars":2)", R"("speechSecs":3.0)",
                               R"("appBundle":"org.example.Notes")", R"("sessionId":")"}) {
        EXPECT_NE(lines[0].find(member), std::string::npos) << member << " in " << lines[0];
    }
    // The armed record keeps the raw transcript beside the pasted text, together with the process
    // that received it.
    const auto armed = inplace::last_dictation();
    ASSERT_TRUE(armed);
    EXPECT_EQ(armed->text, "你好");
    EXPECT_EQ(armed->raw, "ni hao");
    EXPECT_EQ(armed->pid, 42);
}

TEST_F(Delivery, OwnWindowInFrontGivesNoTargetAndEmojiCountsOne) {
    // No active process means no target: the session and the armed dictation carry no pid, and the
    // log line has no appBundle member.
    log.desktop.set_active_pid(std::nullopt);
    // The emoji is one code point in four UTF-8 bytes, so it must count as 1.
    ASSERT_TRUE(inplace::tiloma_deliver(app, {"\U0001F600", "", "scene-1", 0}));
    EXPECT_EQ(commands::tiloma_events::current_session()->pid, std::nullopt);
    EXPECT_EQ(inplace::last_dictation()->pid, std::nullopt);
    EXPECT_NE(log.lines()[0].find(R"("selectionChars":1)"), std::string::npos);
    EXPECT_EQ(log.lines()[0].find("appBundle"), std::string::npos);
}

TEST_F(Delivery, ARefusedPasteLeavesOnlyTheSession) {
    // Without accessibility permission the paste fails. The session is set before the paste and so
    // survives, while the log line and the armed dictation come after it and are missing.
    log.desktop.trusted = false;
    const auto delivered = inplace::tiloma_deliver(app, {"text", "raw", "scene-1", 1.5});
    ASSERT_FALSE(delivered);
    EXPECT_EQ(delivered.error(), "ACCESSIBILITY_DENIED");
    EXPECT_TRUE(commands::tiloma_events::current_session());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(inplace::last_dictation());
}

TEST_F(Delivery, ReviewOpensCommitsIntoTheTargetAndArmsTheEditedText) {
    log.desktop.set_active_pid(42);
    ASSERT_TRUE(review::tiloma_show_review(app, {"first", "raw one", "scene-1", 2}));
    // The payload is held until commit or cancel, and reading it does not consume it.
    EXPECT_EQ(review::tiloma_get_review()->text, "first");
    ASSERT_EQ(windows.created.size(), 1u);
    EXPECT_EQ(windows.created[0].first, review::review_window_spec());
    EXPECT_EQ(windows.created[0].second, root_ / "Application" / "WebView");
    auto window = windows.add("review");
    EXPECT_TRUE(window->visible);
    EXPECT_TRUE(window->focused);
    ASSERT_EQ(sink.named("tiloma-review-load").size(), 1u);
    EXPECT_EQ(sink.named("tiloma-review-load")[0].window, "review");

    // A second review replaces text and target.
    log.desktop.set_active_pid(7);
    ASSERT_TRUE(review::tiloma_show_review(app, {"second", "raw two", "scene-2", 2}));
    EXPECT_EQ(windows.created.size(), 1u) << "made once";
    EXPECT_EQ(review::tiloma_get_review()->text, "second");

    ASSERT_TRUE(review::tiloma_commit(app, "second, edited"));
    // The window is hidden and a 250 ms wait requested in the course of the commit.
    EXPECT_FALSE(window->visible);
    EXPECT_EQ(waits_, std::vector<std::chrono::milliseconds>{250ms});
    EXPECT_EQ(pastes(), std::vector<std::string>{"second, edited"});
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("via":"review")"), std::string::npos);
    // A reviewed text is logged with "via":"review" and without speechSecs, unlike a direct
    // delivery.
    EXPECT_EQ(lines[0].find("speechSecs"), std::string::npos);
    const auto armed = inplace::last_dictation();
    // The armed text is what the user committed, but raw and scene still come from the second
    // review's payload.
    EXPECT_EQ(armed->text, "second, edited");
    EXPECT_EQ(armed->raw, "raw two");
    EXPECT_EQ(armed->scene_id, "scene-2");
    EXPECT_EQ(armed->pid, 7);
    // A commit uses up the pending review.
    EXPECT_FALSE(review::tiloma_get_review());
}

TEST_F(Delivery, BlankCommitsAndCommitsWithoutAReviewPasteNothing) {
    EXPECT_FALSE(review::tiloma_get_review());
    ASSERT_TRUE(review::tiloma_show_review(app, {"text", "raw", "scene-1", 2}));
    // Text made only of whitespace is accepted as a successful commit that neither pastes nor logs
    // a dictation.
    ASSERT_TRUE(review::tiloma_commit(app, " \n "));
    EXPECT_TRUE(pastes().empty());
    EXPECT_TRUE(log.lines().empty());

    ASSERT_TRUE(review::tiloma_show_review(app, {"text", "raw", "scene-1", 2}));
    // Cancelling clears the pending review, so the commit below finds none; it still succeeds and
    // merely leaves an info line.
    review::tiloma_cancel(app);
    EXPECT_FALSE(review::tiloma_get_review());
    test_support::CapturedLogger captured("commands::tiloma");
    ASSERT_TRUE(review::tiloma_commit(app, "text"));
    EXPECT_TRUE(pastes().empty());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(inplace::last_dictation());
    EXPECT_EQ(captured.lines(), (std::vector<test_support::LoggedLine>{
                                    {spdlog::level::info, "[tiloma] commit without a pending review, ignored"}}));
}

TEST_F(Delivery, AWindowFailureKeepsTheReviewPending) {
    windows.create_error = "no display";
    const auto shown = review::tiloma_show_review(app, {"text", "raw", "scene-1", 2});
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), "Failed to create review window: no display");
    // The payload and session are stored before the window is made, so a window error is returned
    // without losing the text.
    EXPECT_EQ(review::tiloma_get_review()->text, "text");
    EXPECT_TRUE(commands::tiloma_events::current_session());

    // An app root failure reaches the caller with its text unchanged, without the prefix given to
    // window errors.
    app.app_root = [] { return utils::Result<std::filesystem::path>(utils::fail("无法获取 Local 数据目录")); };
    EXPECT_EQ(review::tiloma_show_review(app, {"text", "raw", "scene-1", 2}).error(), "无法获取 Local 数据目录");
}

TEST(ReviewPayloadRecord, ReadsObjectsAndFourElementArrays) {
    struct Case {
        const char* json;
        std::optional<review::ReviewPayload> read;
    };
    // Unknown members are ignored and whole numbers are read as floating point. A missing or
    // repeated member, a number given as a string, or an array of three or five elements is
    // refused.
    const Case cases[] = {
        {R"({"text":"a","raw":"b","sceneId":"c","speechSecs":3})", review::ReviewPayload{"a", "b", "c", 3.0}},
        {R"({"text":"a","raw":"b","sceneId":"c","speechSecs":1.5,"other":1})", review::ReviewPayload{"a", "b", "c", 1.5}},
        {R"(["a","b","c",2])", review::ReviewPayload{"a", "b", "c", 2.0}},
        {R"({"text":"a","raw":"b","sceneId":"c"})", std::nullopt},
        {R"({"text":"a","text":"a","raw":"b","sceneId":"c","speechSecs":1})", std::nullopt},
        {R"({"text":"a","raw":"b","sceneId":"c","speechSecs":"1"})", std::nullopt},
        {R"(["a","b","c"])", std::nullopt},
        {R"(["a","b","c",1,2])", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto read = json::from_text<review::ReviewPayload>(c.json);
        ASSERT_EQ(read.ok(), c.read.has_value()) << c.json;
        // The comparison is made only when reading succeeded, as refused cases hold no payload on
        // either side.
        if (read) {
            EXPECT_EQ(*read, *c.read) << c.json;
        }
    }
    EXPECT_EQ(json::write_compact(json::to_value(review::ReviewPayload{"a", "b", "c", 3})),
              R"({"text":"a","raw":"b","sceneId":"c","speechSecs":3.0})");
}

TEST(ReviewCommands, ReadTheirArgumentsOnTheTable) {
    test_support::DispatchHarness harness;
    // The harness uses the same process-wide review state, so it is cleared here and again at the
    // end.
    review::detail::reset();
    EXPECT_EQ(harness.answer_text("tiloma_get_review"), "null");
    EXPECT_EQ(harness.answer_text("tiloma_show_review", R"({"payload":{"text":"a","raw":"b","sceneId":"c"}})"),
              "error: invalid args `payload` for command `tiloma_show_review`: missing field `speechSecs`");
    EXPECT_EQ(harness.answer_text("tiloma_cancel"), "null");
    // The array form gets through argument reading, which is why the answer is the paste's own
    // error and not one about invalid args.
    EXPECT_EQ(harness.answer_text("tiloma_deliver", R"({"payload":["a","b","c",1]})"), "error: ACCESSIBILITY_DENIED");
    review::detail::reset();
}

}  // namespace
