/*
 * Runs shell::PortalRemoteDesktop against a fake portal and compares its answers with what the
 * fake recorded. A session has to be started and settled before keys can go out, and paste() then
 * sends them through the text insertion code. The token file links one run to the next: a start
 * saves it, and a later start hands it back in place of asking the user. Dropping the object and
 * calling start() again therefore stands for a second run of the program. start_fake() has to come
 * first, since open() needs the fake's bus address.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "locks/mutex.h"
#include "platform/composed_desktop_input.h"
#include "platform/main_thread.h"
#include "shell/portal_remote_desktop.h"
#include "support/fake_desktop_input.h"
#include "support/fake_portal.h"
#include "text_insertion/text_insertion.h"
#include "utils/file.h"

namespace {

using namespace std::chrono_literals;
using State = shell::PortalRemoteDesktop::State;

// Runs a task at once on the calling thread (the keys need no main loop).
class InlineMainThread final : public platform::MainThread {
public:
    // The task has finished when post returns, so a caller that waits for its result cannot hang
    // for lack of a running loop.
    void post(std::function<void()> task) override { task(); }
    bool is_main_thread() const override { return true; }
};

class PortalRemoteDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests that run at the same time out of each
        // other's folders.
        folder_ = std::filesystem::temp_directory_path() /
                  ("tiloma-remote-desktop-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an ended process with the same id may have left, since a stale token would
        // turn a first start into a restore.
        std::filesystem::remove_all(folder_);
        // Neither folder is created here, so saving the token has to work when its directory does
        // not exist yet.
        token_file_ = folder_ / "data" / "tiloma-remote-desktop.token";
    }
    void TearDown() override {
        // The session ends first, while the fake is still there and before the token's folder is
        // removed.
        portal_.reset();
        std::filesystem::remove_all(folder_);
    }

    // remote_version selects what the fake offers: 2 has restore tokens, 1 has none, and 0 leaves
    // out the RemoteDesktop interface.
    void start_fake(unsigned remote_version = 2) {
        fake_ = std::make_unique<test_support::FakePortal>(2, remote_version);
        ASSERT_TRUE(fake_->ready()) << "the fake portal did not start";
    }

    utils::Result<std::unique_ptr<shell::PortalRemoteDesktop>> open() {
        return shell::PortalRemoteDesktop::open(
            {.portal = {.bus_address = fake_->address(), .response_timeout = 10s}, .token_file = token_file_});
    }

    // A session started and settled.
    State start() {
        // A failed open is recorded as a test failure and returned as idle, which none of the
        // callers expects, so their own check stops the test.
        auto opened = open();
        EXPECT_TRUE(opened) << opened.error();
        if (!opened) return State::idle;
        portal_ = std::move(*opened);
        portal_->start();
        return portal_->wait_settled(10s);
    }

    // The text pasted through the portal's keys, with a clipboard of the fake's.
    utils::Result<void> paste(const std::string& text, bool terminal) {
        // Stands in for everything but the keys: the clipboard and the active window come from
        // this fake.
        test_support::FakeDesktopInput rest;
        // A terminal in front makes the insertion code choose Ctrl+Shift+V, where other windows
        // get Ctrl+V.
        if (terminal) rest.active = platform::WindowClass{"foot", "foot"};
        // The portal fills the second place, the one for keys, so each key event has to pass
        // through its session.
        platform::ComposedDesktopInput desktop({&rest, portal_.get(), &rest, &rest});
        InlineMainThread main;
        locks::Mutex<std::monostate> clipboard_lock;
        return text_insertion::simulate_input(desktop, main, clipboard_lock, text);
    }

    std::filesystem::path folder_;
    std::filesystem::path token_file_;
    std::unique_ptr<test_support::FakePortal> fake_;
    std::unique_ptr<shell::PortalRemoteDesktop> portal_;
};

TEST_F(PortalRemoteDesktopTest, TheFirstStartAsksOnceAndKeepsTheTokenOwnerOnly) {
    start_fake();
    ASSERT_EQ(start(), State::active);
    EXPECT_EQ(fake_->dialogs(), 1U);
    // The keyboard alone, kept until revoked, no token yet.
    EXPECT_EQ(fake_->selects(), "([(1, 2, '')],)\n");
    EXPECT_TRUE(portal_->can_synthesize_keys());
    EXPECT_TRUE(portal_->keys_trusted());
    EXPECT_EQ(portal_->keys_denial(), "");

    auto kept = utils::read_file(token_file_);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_FALSE(kept->empty());
    struct stat info {};
    ASSERT_EQ(::stat(token_file_.c_str(), &info), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions; 0600 is read and
    // write for the owner and nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
}

TEST_F(PortalRemoteDesktopTest, ALaterRunRestoresWithTheKeptTokenWithoutAsking) {
    start_fake();
    ASSERT_EQ(start(), State::active);
    const auto first = utils::read_file(token_file_);
    ASSERT_TRUE(first);
    // Ends the first session but leaves the token file, as the end of the program would.
    portal_.reset();

    ASSERT_EQ(start(), State::active);
    EXPECT_EQ(fake_->dialogs(), 1U) << "the second start asked again";
    // The quotes make the search match the token as a complete value in the printed request.
    EXPECT_NE(fake_->selects().find("'" + *first + "'"), std::string::npos) << fake_->selects();
    // A token is good once: the new one replaced it.
    const auto second = utils::read_file(token_file_);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
}

TEST_F(PortalRemoteDesktopTest, CtrlVAndCtrlShiftVArriveAsKeycodesInOrder) {
    start_fake();
    ASSERT_EQ(start(), State::active);
    ASSERT_TRUE(paste("Hello", false));
    // KEY_LEFTCTRL 29, KEY_V 47.
    EXPECT_EQ(fake_->keys(), "([(29, 1), (47, 1), (47, 0), (29, 0)],)\n");
    // The fake's record is not cleared between pastes, so the next expectation repeats the first
    // four pairs and adds six. Modifiers are released in the reverse order of their presses.
    ASSERT_TRUE(paste("ls", true));
    // KEY_LEFTSHIFT 42 inside the Ctrl.
    EXPECT_EQ(fake_->keys(),
              "([(29, 1), (47, 1), (47, 0), (29, 0), (29, 1), (42, 1), (47, 1), (47, 0), (42, 0), (29, 0)],)\n");
}

TEST_F(PortalRemoteDesktopTest, ARefusalIsTheDeniedAnswerWithThePortalsReason) {
    struct Case {
        unsigned code;
        std::string reason;
    };
    const Case cases[] = {
        {2, "the desktop refused keyboard control for pasting"},
        {1, "the user cancelled the desktop's remote-desktop dialog (keyboard control for pasting)"},
    };
    for (const auto& c : cases) {
        // The old session goes before start_fake() replaces the portal it is connected to.
        portal_.reset();
        start_fake();
        // Has to be set before start(), because the start brings the request that gets this
        // answer.
        fake_->set_remote_answer(c.code);
        ASSERT_EQ(start(), State::refused) << c.code;
        EXPECT_FALSE(portal_->can_synthesize_keys());
        EXPECT_FALSE(portal_->keys_trusted());
        EXPECT_EQ(portal_->keys_denial(), c.reason);
        // The reason travels on to the paste, behind a prefix that marks it as a denied
        // permission.
        auto pasted = paste("Hello", false);
        ASSERT_FALSE(pasted);
        EXPECT_EQ(pasted.error(), "ACCESSIBILITY_DENIED: " + c.reason);
        // This is how GLib prints an empty array of integer pairs, with the type written out
        // because no element shows it.
        EXPECT_EQ(fake_->keys(), "(@a(ii) [],)\n") << "no key may go out";
        EXPECT_FALSE(std::filesystem::exists(token_file_));
    }
}

TEST_F(PortalRemoteDesktopTest, TheRequestAsksAgainAfterARefusal) {
    start_fake();
    fake_->set_remote_answer(2);
    ASSERT_EQ(start(), State::refused);
    fake_->set_remote_answer(0);
    // Returns before the user has answered. Keys count as trusted while the question is open, and
    // wait_settled then gives the outcome.
    portal_->request_keys();
    EXPECT_TRUE(portal_->keys_trusted()) << "being asked counts as trusted";
    EXPECT_EQ(portal_->wait_settled(10s), State::active);
    EXPECT_EQ(fake_->dialogs(), 2U);
    // An active session is not asked for again.
    portal_->request_keys();
    EXPECT_EQ(fake_->dialogs(), 2U);
}

TEST_F(PortalRemoteDesktopTest, ASessionTheDesktopEndsIsNoLongerTrusted) {
    start_fake();
    ASSERT_EQ(start(), State::active);
    fake_->close_sessions();
    // The end of the session arrives as a signal, so the state is polled, at most 200 times 10 ms
    // or about 2 s.
    for (int i = 0; i < 200 && portal_->state() == State::active; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(portal_->state(), State::refused);
    EXPECT_EQ(portal_->keys_denial(), "the desktop ended the remote-desktop session");
    EXPECT_FALSE(portal_->keys_trusted());
}

TEST_F(PortalRemoteDesktopTest, AVersionOnePortalAsksEveryRunAndKeepsNoToken) {
    start_fake(1);
    ASSERT_EQ(start(), State::active);
    // The second number is 0 where a version 2 portal is sent 2: without restore tokens, no
    // lasting permission is requested.
    EXPECT_EQ(fake_->selects(), "([(1, 0, '')],)\n");
    EXPECT_FALSE(std::filesystem::exists(token_file_));
}

TEST_F(PortalRemoteDesktopTest, NoRemoteDesktopInterfaceIsAClearFailure) {
    start_fake(0);
    // The missing interface is found by open() itself, so a caller learns of it before there is
    // any session to start.
    auto opened = open();
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("no RemoteDesktop portal answers"), std::string::npos) << opened.error();
}

}  // namespace
