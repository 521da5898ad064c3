// The tiloma program with its desktop shell on a test display: one
// instance per user, the tiloma:// links a later start hands over, and the
// browser sign-in that comes back through one.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "program_fixture.h"
#include "support/display_session.h"
#include "support/fake_cloud.h"
#include "support/loopback_client.h"
#include "utils/file.h"

namespace {

using namespace std::chrono_literals;

class DesktopProgramTest : public test_support::DesktopProgramFixture {
protected:
    // The next deep-link event of the stream; the start-up's own events
    // ("models-preloaded") may come between.
    static std::optional<test_support::StreamEvent> next_link(test_support::EventStreamReader& stream) {
        for (;;) {
            auto event = stream.next(30s);
            if (!event || event->name == "deep-link://new-url") return event;
        }
    }

    // A later start with the arguments; its exit status.
    std::optional<int> start_again(const std::vector<std::string>& arguments, const std::string& name) {
        pid_t pid = spawn(arguments, name);
        return wait_exit(pid, 60s);
    }
};

TEST_F(DesktopProgramTest, ALaterStartHandsItsLinkToTheFirstAndEnds) {
    start_with_bridge();
    if (HasFatalFailure()) return;
    auto& stream = *stream_;

    EXPECT_EQ(start_again({"tiloma://auth/return?code=42"}, "second"), 0) << output("second.stderr");
    auto event = next_link(stream);
    ASSERT_TRUE(event) << output("stderr");
    EXPECT_EQ(*event, (test_support::StreamEvent{"deep-link://new-url", R"(["tiloma://auth/return?code=42"])"}));

    // Links of another scheme, or too long, are dropped; the start still
    // ends and hands over nothing.
    EXPECT_EQ(start_again({"https://example.invalid/", "tiloma://" + std::string(9000, 'a')}, "third"), 0);
    EXPECT_EQ(start_again({"tiloma://b", "tiloma://c"}, "fourth"), 0);
    event = next_link(stream);
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, (test_support::StreamEvent{"deep-link://new-url", R"(["tiloma://b","tiloma://c"])"}));

    // The scheme's handler entry is written for this executable.
    const auto entry = utils::read_file(root_ / "home/.local/share/applications/tiloma-url-handler.desktop");
    ASSERT_TRUE(entry);
    EXPECT_NE(entry->find("MimeType=x-scheme-handler/tiloma"), std::string::npos);
    EXPECT_NE(entry->find(std::filesystem::canonical(TILOMA_PROGRAM).string()), std::string::npos);

    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_EQ(wait_exit(), 0) << output("stderr");
    EXPECT_FALSE(std::filesystem::exists(bridge_file_));
}

// SIGTERM, then SIGINT to a new start: each ends the run the orderly way,
// with its lines, and leaves no bridge.json and no instance socket.
TEST_F(DesktopProgramTest, AStopSignalEndsTheRunCleanly) {
    extra_environment_.push_back("TILOMA_LOG=info");
    for (const int signal : {SIGTERM, SIGINT}) {
        const std::string name = signal == SIGINT ? "SIGINT" : "SIGTERM";
        SCOPED_TRACE(name);
        start_with_bridge();
        if (HasFatalFailure()) return;
        EXPECT_TRUE(std::filesystem::exists(runtime_ / "tiloma" / "instance.sock"));
        EXPECT_EQ(threads_taking_stop_signals(pid_), std::vector<std::string>{});
        ASSERT_EQ(::kill(pid_, signal), 0);
        EXPECT_EQ(wait_exit(), 0) << output("stderr");
        EXPECT_FALSE(std::filesystem::exists(bridge_file_));
        EXPECT_FALSE(std::filesystem::exists(runtime_ / "tiloma" / "instance.sock"));
        const std::string out = output("stdout");
        for (const std::string& line : {"[Main] " + name + " received, stopping", std::string("[Main] shutting down"),
                                       std::string("[Main] stopped")}) {
            EXPECT_TRUE(logged(out, line)) << line << " not in " << out;
        }
        stream_.reset();
        client_.reset();
    }
}

TEST_F(DesktopProgramTest, ASignInLinkTheSystemOpensSignsInThroughTheRunningProgram) {
    test_support::FakeCloud cloud;
    const std::string token = cloud.add_account("x@example.com", "u-7");
    extra_environment_.push_back("TILOMA_API_BASE=" + cloud.base());
    start_with_bridge();
    if (HasFatalFailure()) return;
    const auto login = client_->invoke("tiloma_desktop_login_url");
    ASSERT_EQ(login.status, 200) << login.body;
    const std::size_t state_at = login.body.find("state=");
    ASSERT_NE(state_at, std::string::npos) << login.body;
    const std::string state = login.body.substr(state_at + 6, 36);

    // xdg-open takes the scheme's handler, which the program registers once its windows stand.
    const auto handlers = root_ / "home/.config/mimeapps.list";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto listed = utils::read_file(handlers);
        if (listed && listed->find("x-scheme-handler/tiloma=tiloma-url-handler.desktop") != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    pid_t opener = spawn_program("/usr/bin/xdg-open", {"tiloma://auth?token=" + token + "&state=" + state}, "xdg-open",
                                 {"BROWSER=/bin/false"});
    EXPECT_EQ(wait_exit(opener, 60s), 0) << output("xdg-open.stderr");

    std::optional<test_support::StreamEvent> changed;
    while ((changed = stream_->next(60s)) && changed->name != "tiloma-auth-changed") {
    }
    ASSERT_TRUE(changed) << output("stderr");
    EXPECT_EQ(changed->data, "true");
    const auto status = client_->invoke("tiloma_auth_status");
    EXPECT_TRUE(status.body.starts_with(R"({"loggedIn":true,"email":"x@example.com",)")) << status.body;
    const auto account = cloud.requests("/v1/me");
    ASSERT_EQ(account.size(), 1u);
    EXPECT_EQ(*account[0].header("Authorization"), "Bearer " + token);

    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_EQ(wait_exit(), 0) << output("stderr");
    for (const char* stream : {"stdout", "stderr", "xdg-open.stdout", "xdg-open.stderr"}) {
        EXPECT_EQ(output(stream).find(token), std::string::npos) << stream;
    }
}

}  // namespace
