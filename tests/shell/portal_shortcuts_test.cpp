/*
 * Drives shell::PortalShortcuts against a fake portal, first directly and then beneath the
 * application's shortcut commands. A bind hands over one owner's complete set; the portal receives
 * the sets of all owners together in a new session, and a callback brings the bound ids or an
 * error. Key presses travel the other way, from the fake through signals to the callbacks of the
 * owner whose id was pressed. They arrive in their own time, so the tests wait for a number of
 * lines or a named event before comparing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "commands/shortcuts.h"
#include "platform/desktop_hotkeys.h"
#include "shell/portal_shortcuts.h"
#include "shortcuts/hotkey_handlers.h"
#include "support/fake_portal.h"
#include "support/main_loop_thread.h"
#include "support/recording_sink.h"

namespace {

using namespace std::chrono_literals;
using Ids = std::vector<std::string>;

// What the desktop reported to one owner, in order.
class ActivityLog {
public:
    // Turns the two callbacks into text lines, such as "keys:F5 down" for a press and "lost: "
    // with the reason when the session ends, so one list shows their order.
    platform::DesktopShortcuts::Owner owner() {
        return {[this](const std::string& id, platform::HotKeyState state) {
                    add(id + (state == platform::HotKeyState::pressed ? " down" : " up"));
                },
                [this](const std::string& reason) { add("lost: " + reason); }};
    }
    // Waits for at least count lines since the log began, not for that many new ones. Lines that
    // came before the call count too, so a quick signal is not missed; after 5 s the answer is
    // false.
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return lines_.size() >= count; });
    }
    // Returns a copy made under the lock, which a test can compare while further callbacks add
    // lines.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        changed_.notify_all();
    }
    // Guards lines_, which the callbacks write and the test reads.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

class PortalShortcutsTest : public ::testing::Test {
protected:
    // Tests get a version 2 portal unless they call open() again with another number.
    void SetUp() override { open(2); }

    void open(unsigned version) {
        // Drops the client before the fake it is connected to is replaced.
        portal_.reset();
        fake_ = std::make_unique<test_support::FakePortal>(version);
        ASSERT_TRUE(fake_->ready()) << "the fake portal did not start";
        auto opened = shell::PortalShortcuts::open({.bus_address = fake_->address(), .response_timeout = 10s});
        ASSERT_TRUE(opened) << opened.error();
        portal_ = std::move(*opened);
    }

    utils::Result<Ids> bind(const std::string& owner, std::vector<platform::DesktopShortcut> shortcuts,
                            ActivityLog& log) {
        // Makes the callback interface a blocking call: the callback fills the promise and the
        // future hands its result to the test.
        std::promise<utils::Result<Ids>> answered;
        auto answer = answered.get_future();
        portal_->bind(owner, std::move(shortcuts), log.owner(),
                      [&answered](utils::Result<Ids> bound) { answered.set_value(std::move(bound)); });
        // Longer than the 10 s response timeout set in open(), so a silent portal shows up as the
        // client's own error before this limit is reached.
        if (answer.wait_for(20s) != std::future_status::ready) return utils::fail(std::string("no answer"));
        return answer.get();
    }

    std::unique_ptr<test_support::FakePortal> fake_;
    std::unique_ptr<shell::PortalShortcuts> portal_;
};

TEST_F(PortalShortcutsTest, BindsTheSetAndReportsPressesAndReleases) {
    EXPECT_EQ(portal_->version(), 2u);
    EXPECT_TRUE(portal_->reports_releases());
    ActivityLog log;
    // The second shortcut has no preferred trigger, which the fake records as an empty string.
    auto bound = bind("keys", {{"keys:RightOption", "Tiloma: dictate", "Alt_R"}, {"keys:F5", "Tiloma: notes", {}}}, log);
    ASSERT_TRUE(bound) << bound.error();
    EXPECT_EQ(*bound, (Ids{"keys:RightOption", "keys:F5"}));
    EXPECT_EQ(fake_->bound(), "([('keys:RightOption', 'Alt_R'), ('keys:F5', '')],)\n");

    // A press from another application comes as the portal's signals.
    ASSERT_TRUE(fake_->press("keys:RightOption", true));
    ASSERT_TRUE(fake_->press("keys:RightOption", false));
    // Both signals have to be in before the lines are compared, since press() does not wait for
    // the owner's callback.
    ASSERT_TRUE(log.wait_for(2));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"keys:RightOption down", "keys:RightOption up"}));
}

TEST_F(PortalShortcutsTest, AChangedSetIsBoundAgainInANewSession) {
    ActivityLog first;
    ActivityLog second;
    ASSERT_TRUE(bind("hotkeys", {{"hotkey:Escape", "Tiloma: cancel", "Escape"}}, first));
    ASSERT_TRUE(bind("keys", {{"keys:KeyK", "Tiloma: dictate", "k"}}, second));
    // The second bind named only the set of "keys", yet the portal got Escape as well: a new
    // session has to repeat what the other owners hold.
    EXPECT_EQ(fake_->bound(), "([('hotkey:Escape', 'Escape'), ('keys:KeyK', 'k')],)\n");
    // One session per bind; the first was closed by the program.
    EXPECT_EQ(fake_->control("Counts"), "(uint32 2, uint32 1)\n");

    // A key held while the set changes is released with its session (the
    // portal sends no release for it any more).
    ASSERT_TRUE(fake_->press("keys:KeyK", true));
    // Makes sure the press has been delivered before the set changes; otherwise there would be no
    // held key to release.
    ASSERT_TRUE(second.wait_for(1));
    // The owner's own set replaces its earlier one; the other owner's stays.
    ASSERT_TRUE(bind("hotkeys", {}, first));
    EXPECT_EQ(fake_->bound(), "([('keys:KeyK', 'k')],)\n");
    ASSERT_TRUE(fake_->press("keys:KeyK", true));
    // Three lines: the first press, the release made up when its session was replaced, and the
    // press in the new session.
    ASSERT_TRUE(second.wait_for(3));
    EXPECT_EQ(second.lines(), (std::vector<std::string>{"keys:KeyK down", "keys:KeyK up", "keys:KeyK down"}));
    // Events go by id to the owner that bound it, so the presses of KeyK leave the other log
    // empty.
    EXPECT_TRUE(first.lines().empty());
}

TEST_F(PortalShortcutsTest, TheDesktopsRefusalIsTheAnswer) {
    struct Case {
        unsigned code;
        std::string text;
    };
    // Codes 1 and 2 have texts of their own; any other, such as 7, is reported by its number.
    const Case cases[] = {
        {1, "the user cancelled the desktop's shortcuts dialog"},
        {2, "the desktop refused the shortcuts"},
        {7, "the desktop answered with response code 7"},
    };
    for (const auto& c : cases) {
        // The same portal object serves all the cases, so a refused bind must not keep it from
        // binding again.
        fake_->set_answer(c.code);
        ActivityLog log;
        auto bound = bind("keys", {{"keys:KeyK", "Tiloma: dictate", "k"}}, log);
        ASSERT_FALSE(bound) << c.code;
        EXPECT_EQ(bound.error(), c.text);
    }
    // The next answer that agrees binds again.
    fake_->set_answer(0);
    ActivityLog log;
    EXPECT_TRUE(bind("keys", {{"keys:KeyK", "Tiloma: dictate", "k"}}, log));
}

TEST_F(PortalShortcutsTest, ASessionClosedByThePortalIsReportedAndBoundAnewOnTheNextBind) {
    ActivityLog log;
    ASSERT_TRUE(bind("keys", {{"keys:KeyK", "Tiloma: dictate", "k"}}, log));
    fake_->close_sessions();
    ASSERT_TRUE(log.wait_for(1));
    // No key was held, so the closing gives a single line and no release.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"lost: the desktop closed the shortcuts session"});
    // The fake has no open session with this shortcut, so there is nobody to send the press to.
    EXPECT_FALSE(fake_->press("keys:KeyK", true));

    ASSERT_TRUE(bind("keys", {{"keys:KeyK", "Tiloma: dictate", "k"}}, log));
    ASSERT_TRUE(fake_->press("keys:KeyK", true));
    // The count includes the "lost" line, so the second line is the press that came through the
    // new session.
    ASSERT_TRUE(log.wait_for(2));
}

TEST_F(PortalShortcutsTest, AVersionOnePortalReportsNoReleases) {
    open(1);
    EXPECT_EQ(portal_->version(), 1u);
    EXPECT_FALSE(portal_->reports_releases());
}

TEST(PortalShortcutsOpen, FailsWithoutABus) {
    // Needs no fake: nothing listens at this address, and the failure comes back as a value from
    // open().
    auto opened = shell::PortalShortcuts::open({.bus_address = "unix:path=/nonexistent/tiloma-bus"});
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("the session bus cannot be reached"), std::string::npos) << opened.error();
}

// The shortcut commands over the portal: the same handlers as the X11 grabs.
class PortalHotKeysTest : public PortalShortcutsTest {
protected:
    // The guard returned by lock() is a temporary that lives to the end of the statement, so the
    // flag is written under its lock.
    void recording(bool on) { **state->is_recording.lock() = on; }

    // The members are in order of dependence: the facility uses the loop, the hot keys use
    // facility and timer, and the dependencies point at the hot keys. Destruction runs the other
    // way round, and the portal in the base class goes after them all.
    test_support::MainLoopThread main;
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
    test_support::RecordingSink events;
    shortcuts::ThreadTapTimer timer;
    std::unique_ptr<platform::DesktopHotKeys> facility;
    std::optional<shortcuts::HotKeys> hotkeys;
    std::optional<commands::shortcuts::ShortcutDeps> deps;

    void SetUp() override {
        // Has to run first, because it opens the portal that the facility is built on.
        PortalShortcutsTest::SetUp();
        facility = std::make_unique<platform::DesktopHotKeys>(*portal_, main.loop());
        hotkeys.emplace(shortcuts::HotKeys{*facility, timer});
        deps.emplace(commands::shortcuts::ShortcutDeps{&*hotkeys, state, events});
    }
};

TEST_F(PortalHotKeysTest, ScenePressesAndEscapeComeThroughTheDoubleTapRule) {
    // The accelerator gets two forms: "ctrl+shift+d" becomes the id "hotkey:shift+control+KeyD",
    // by which presses are reported, and the trigger "CTRL+SHIFT+d", which is proposed to the
    // desktop.
    auto registered = commands::shortcuts::register_shortcut(*deps, "ctrl+shift+d", "1");
    ASSERT_TRUE(registered) << registered.error();
    EXPECT_TRUE(registered->is_null());
    EXPECT_EQ(fake_->bound(), "([('hotkey:shift+control+KeyD', 'CTRL+SHIFT+d')],)\n");

    // Idle: a press starts at once.
    ASSERT_TRUE(fake_->press("hotkey:shift+control+KeyD", true));
    ASSERT_TRUE(fake_->press("hotkey:shift+control+KeyD", false));
    ASSERT_TRUE(events.wait_for("shortcut-triggered", 5s));
    EXPECT_EQ(events.named("shortcut-triggered").at(0).payload, R"({"sceneId":"1","skipLlm":false})");

    // Recording: Escape is bound while the dictation runs, and cancels.
    recording(true);
    ASSERT_TRUE(commands::shortcuts::register_esc_cancel(*deps));
    EXPECT_EQ(fake_->bound(),
              "([('hotkey:Escape', 'Escape'), ('hotkey:shift+control+KeyD', 'CTRL+SHIFT+d')],)\n");
    ASSERT_TRUE(fake_->press("hotkey:Escape", true));
    ASSERT_TRUE(events.wait_for("esc-cancel-triggered", 5s));
    EXPECT_EQ(events.named("esc-cancel-triggered").at(0).payload, "null");

    // Two presses well inside 300 ms: one event, polishing skipped.
    events.clear();
    ASSERT_TRUE(fake_->press_twice("hotkey:shift+control+KeyD"));
    ASSERT_TRUE(events.wait_for("shortcut-triggered", 5s));
    // Goes past the 300 ms window, so a second event sent late by the timer would be in the list
    // as well.
    std::this_thread::sleep_for(500ms);
    const auto triggered = events.named("shortcut-triggered");
    ASSERT_EQ(triggered.size(), 1u);
    EXPECT_EQ(triggered[0].payload, R"({"sceneId":"1","skipLlm":true})");

    // The dictation ends: Escape goes back to the applications.
    ASSERT_TRUE(commands::shortcuts::unregister_esc_cancel(*deps));
    EXPECT_EQ(fake_->bound(), "([('hotkey:shift+control+KeyD', 'CTRL+SHIFT+d')],)\n");
}

TEST_F(PortalHotKeysTest, ACancelledDialogIsTheCommandsError) {
    // Stays in force for both commands below, so each meets the cancelled dialog.
    fake_->set_answer(1);
    auto registered = commands::shortcuts::register_shortcut(*deps, "ctrl+shift+d", "1");
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error(), "Failed to register shortcut: the user cancelled the desktop's shortcuts dialog");
    // A refused registration leaves no entry behind, so the list does not name a shortcut that the
    // desktop never bound.
    EXPECT_TRUE(commands::shortcuts::get_registered_shortcuts(state).empty());
    auto escape = commands::shortcuts::register_esc_cancel(*deps);
    ASSERT_FALSE(escape);
    EXPECT_EQ(escape.error(), "Failed to register ESC shortcut: the user cancelled the desktop's shortcuts dialog");
}

}  // namespace
