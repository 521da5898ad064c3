// In-place correction on a real X display: a GTK text field gets a pasted
// dictation, and XTest drags and double-clicks on its words go through the
// X layer's mouse listener, PRIMARY and the Ctrl+C fallback to the pick.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "app/app_state.h"
#include "correction_events/events.h"
#include "correction_events/frontmost.h"
#include "inplace/inplace.h"
#include "json/write.h"
#include "shell/x_desktop_input.h"
#include "support/piped_child.h"
#include "support/display_session.h"
#include "support/fake_windows.h"
#include "support/main_loop_thread.h"
#include "support/memory_home.h"
#include "support/recording_sink.h"
#include "review/review.h"
#include "text_insertion/text_insertion.h"
#include "x_mouse.h"
#include "x_own_window.h"

namespace {

using namespace std::chrono_literals;
namespace inplace = commands::tiloma_inplace;

// Set by SetUpTestSuite and read by GtkField's constructor and the tests, so no GtkField may be
// built before the suite's set-up has run.
test_support::DisplaySession* display_session = nullptr;

// Runs a shell command and returns its standard output. A pipe that cannot be opened gives an
// empty string, and the command's exit status is dropped, so a caller judges by the text alone.
std::string run_text(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string out;
    char buffer[4096];
    // Appends by byte count and not as a C string, so binary output such as an image comes back
    // whole.
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
    ::pclose(pipe);
    return out;
}

// The GTK field program, run until the object goes away.
class GtkField {
public:
    // The child gets the test session's variables in its environment, which puts its window on the
    // same display that XMouse acts on.
    GtkField() : child_({TILOMA_GTK_TEXT_FIELD}, test_support::environment_with(display_session->variables())) {}

    pid_t pid() const { return child_.pid(); }
    bool ready() { return child_.line(20s) == "ready"; }

    // Waits until the field's text is text; false after the time-out.
    bool shows(const std::string& text, std::chrono::milliseconds timeout = 10s) {
        // text_ is compared before anything is read, so a text that an earlier call already took
        // in succeeds at once. Lines that do not start with "text " are passed over.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (text_ != text && std::chrono::steady_clock::now() < deadline) {
            // Each read gets just the time still left, so a field that reports many other texts
            // cannot stretch the wait far beyond the time-out.
            const std::string next = child_.line(deadline - std::chrono::steady_clock::now());
            if (next.starts_with("text ")) text_ = next.substr(5);
        }
        return text_ == text;
    }
    const std::string& text() const { return text_; }

    // The values of -1 stay when no answer came, which a caller can tell from a real place by
    // checking that x1 is above 0.
    struct Span {
        int x1 = -1, x2 = -1, y = -1;
    };
    // Where the word's first occurrence is on the screen.
    Span where(const std::string& word) {
        // Question and answer share the pipe with the field's own text reports. A report that
        // comes ahead of the answer is stored in text_, as shows() would do, because it will not
        // be sent a second time for a later shows() to find.
        child_.write("where " + word + "\n");
        for (;;) {
            const std::string next = child_.line(10s);
            if (next.empty()) return {};
            if (next.starts_with("text ")) {
                text_ = next.substr(5);
                continue;
            }
            Span span;
            // Skips the first three characters of the answer and reads the numbers after them in
            // the order x1, x2, y.
            std::istringstream(next.substr(3)) >> span.x1 >> span.x2 >> span.y;
            return span;
        }
    }

private:
    test_support::PipedChild child_;
    std::string text_;
};

// Joins a real X desktop with fake windows and a recording sink. The listener works on its own
// while a test goes on, so results of mouse actions are polled for and not read right after the
// action.
class InPlaceX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A local static: the display starts with the first call and lives until the program ends,
        // so the tests of the suite share one session.
        static test_support::DisplaySession own;
        display_session = &own;
    }
    void SetUp() override {
        // The skip also leaves SetUp, so desktop_ stays empty. TearDown still runs then, and it
        // copes with that.
        if (!display_session->started()) GTEST_SKIP() << "no test display: " << display_session->error();
        // The in-place and event modules keep state outside the fixture. Without a reset, a pick
        // or event from an earlier test could satisfy pick_shows or appear in kinds().
        inplace::detail::reset();
        commands::tiloma_events::detail::reset();
        desktop_ = shell::make_x_desktop_input(display_session->display());
        // Hands over a plain pointer while desktop_ keeps the ownership, so it has to be taken
        // back before desktop_ is reset.
        commands::tiloma::use_desktop(desktop_.get());
        app_.state = std::make_shared<app::AppState>();
        app_.services = &services_;
        app_.events = &sink_;
        app_.windows = &windows_;
        app_.desktop = desktop_.get();
        app_.main_thread = &main_.loop();
        pick_ = windows_.add("pick");
        // With the origin at 0,0 and a scale of 1.0, the expected pick rectangle can be written
        // directly in screen pixels.
        pick_->monitor = platform::Monitor{{0, 0}, {1280, 1024}, 1.0};
    }
    void TearDown() override {
        // Comes first, so that the insertion code no longer points at the desktop when the next
        // line destroys it.
        commands::tiloma::use_desktop(nullptr);
        desktop_.reset();  // ends the listener
        // Follows the end of the listener, so a late selection cannot fill the state again after
        // it was cleared.
        inplace::detail::reset();
        commands::tiloma_events::detail::reset();
    }

    // Polls every 20 ms for up to 5 s. Waiting for the given text, and not for just any pick,
    // keeps an earlier pick from passing as the new one.
    bool pick_shows(const std::string& selected) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (const auto pick = inplace::tiloma_get_pick(); pick && pick->selected == selected) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // Gives the "kind" of the logged events in the order of the log, so a test can check the
    // sequence as well as the number.
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& line : commands::tiloma_events::read_event_lines()) {
            for (const auto& member : line.as_object()) {
                if (member.key == "kind") out.push_back(member.value.as_string());
            }
        }
        return out;
    }

    // Declared first, so it is in place before the other members are built and is destroyed after
    // them.
    test_support::MemoryHome home_;
    test_support::MainLoopThread main_;
    config::AppServices services_;
    test_support::RecordingSink sink_;
    test_support::FakeWindows windows_;
    std::shared_ptr<test_support::FakeWindow> pick_;
    std::unique_ptr<platform::DesktopInput> desktop_;
    // Holds plain pointers to members declared above it, which therefore have to outlive its use.
    inplace::Handle app_;
};

TEST_F(InPlaceX11, SelectionsOpenThePickAndAnAppliedPickReplacesTheSpan) {
    GtkField field;
    ASSERT_TRUE(field.ready());
    const std::string dictated = "we met Jon today";
    ASSERT_TRUE(inplace::paste(app_, dictated));
    ASSERT_TRUE(field.shows(dictated)) << field.text();
    // The second text is the raw transcript, which differs from the pasted one in the case of
    // "jon". That shows below that pick.raw comes from here and not from the field.
    inplace::arm(app_, dictated, "we met jon today", "scene-1", field.pid());
    std::this_thread::sleep_for(500ms);  // the listener starts

    test_support::XMouse mouse(display_session->display());
    const auto jon = field.where("Jon");
    ASSERT_GT(jon.x1, 0);
    // Aims at the middle of the word, away from its edges, so the double-click selects "Jon"
    // alone.
    mouse.double_click((jon.x1 + jon.x2) / 2, jon.y);
    ASSERT_TRUE(pick_shows("Jon"));
    auto pick = *inplace::tiloma_get_pick();
    EXPECT_EQ(pick.before, "we met ");
    EXPECT_EQ(pick.after, " today");
    EXPECT_EQ(pick.raw, "we met jon today");
    // The pick opens 20 pixels left of the click and 18 below it. With "Jon" from 100 to 130 at y
    // 50, the click is at 115,50 and the rectangle starts at 95,68. The same integer division as
    // in the click keeps the comparison exact.
    EXPECT_EQ(inplace::pick_rect(), (inplace::Rect{(jon.x1 + jon.x2) / 2 - 20.0, jon.y + 18.0, 360, 168}));
    EXPECT_TRUE(pick_->visible);

    // A click elsewhere hides it and logs the dismissal.
    const auto we = field.where("we");
    mouse.click(we.x1 + 2, we.y);
    // The click is handled by the listener, so the rectangle goes away some time after click()
    // returns.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (inplace::pick_rect() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(inplace::pick_rect());
    EXPECT_FALSE(pick_->visible);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"select", "dismiss"}));

    const auto today = field.where("today");
    // Starts one pixel inside the word and ends two past it, so that the first and the last letter
    // are both in the selection.
    mouse.drag(today.x1 + 1, today.x2 + 2, today.y);
    ASSERT_TRUE(pick_shows("today"));
    EXPECT_EQ(inplace::tiloma_get_pick()->before, "we met Jon ");

    // Applying replaces the selected span in the field and also updates the last dictation, so a
    // further correction would start from the text as it now stands.
    ASSERT_TRUE(inplace::tiloma_pick_apply(app_, {"today", "tomorrow", "candidate_pick", 0, 3, 100}));
    EXPECT_TRUE(field.shows("we met Jon tomorrow")) << field.text();
    EXPECT_EQ(inplace::last_dictation()->text, "we met Jon tomorrow");
    EXPECT_EQ(kinds().back(), "candidate_pick");
    const auto items = home_.items();
    // One item is stored for the applied pick, and it holds the replacement alone, not the whole
    // sentence.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].text, "tomorrow");
}

TEST_F(InPlaceX11, TheCopyFallbackKeepsAnImageOnTheClipboard) {
    GtkField field;
    ASSERT_TRUE(field.ready());
    ASSERT_TRUE(inplace::paste(app_, "hello brave world"));
    ASSERT_TRUE(field.shows("hello brave world"));
    inplace::arm(app_, "hello brave world", "raw", "scene-1", field.pid());
    std::this_thread::sleep_for(500ms);

    // The length is passed explicitly: 8 bytes up to and including the last \n, and 11 for
    // "image-bytes", make 19.
    const std::string image("\x89PNG\r\n\x1a\nimage-bytes", 19);
    {
        FILE* pipe = ::popen(("DISPLAY=" + display_session->display() + " xclip -selection clipboard -t image/png -i").c_str(), "w");
        ASSERT_NE(pipe, nullptr);
        std::fwrite(image.data(), 1, image.size(), pipe);
        // xclip returns once it owns the clipboard and goes on serving it in the background, so
        // after a status of 0 the image is there for the steps below.
        ASSERT_EQ(::pclose(pipe), 0);
    }
    test_support::XMouse mouse(display_session->display());
    const auto brave = field.where("brave");
    mouse.double_click((brave.x1 + brave.x2) / 2, brave.y);
    ASSERT_TRUE(pick_shows("brave"));
    inplace::hide_pick(app_);

    // PRIMARY has not changed since now: the selection comes by Ctrl+C.
    EXPECT_EQ(inplace::read_selection(app_, desktop_->selection_serial()), "brave");
    // Ctrl+C put "brave" on the clipboard in between, so equal bytes here mean that the image was
    // put back afterwards.
    EXPECT_EQ(run_text("DISPLAY=" + display_session->display() + " xclip -selection clipboard -t image/png -o"), image);
}

// The review sends its text into the application that was in front when it
// opened, raised again through the window manager.
TEST_F(InPlaceX11, ACommittedReviewGoesBackIntoItsApplication) {
    GtkField field;
    ASSERT_TRUE(field.ready());
    windows_.add("review");
    commands::tiloma::detail::reset();
    // Opened while the field is still in front, which is how the review learns the application to
    // return to.
    ASSERT_TRUE(commands::tiloma::tiloma_show_review(app_, {"draft", "raw", "scene-1", 2}));
    {
        test_support::OwnWindow own(display_session->display());  // the review window takes the focus
        ASSERT_TRUE(own.ok());
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The focus change takes time. Committing while the field is still active would pass
        // without the window ever being raised again.
        while (desktop_->active_window_pid() == field.pid() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_NE(desktop_->active_window_pid(), field.pid());
        // Runs while the other window still exists and has the focus, so the text can reach the
        // field only if the commit activates it first.
        ASSERT_TRUE(commands::tiloma::tiloma_commit(app_, "the edited draft"));
    }
    EXPECT_TRUE(field.shows("the edited draft")) << field.text();
    EXPECT_EQ(desktop_->active_window_pid(), field.pid());
    const auto lines = commands::tiloma_events::read_event_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(json::write_compact(lines[0]).find(R"("via":"review")"), std::string::npos);
    EXPECT_EQ(inplace::last_dictation()->text, "the edited draft");
    // The committed text counts as a new dictation tied to the field's process.
    EXPECT_EQ(inplace::last_dictation()->pid, field.pid());
    commands::tiloma::detail::reset();
    std::this_thread::sleep_for(300ms);  // the listener the commit started is up before the desktop goes
}

}  // namespace
