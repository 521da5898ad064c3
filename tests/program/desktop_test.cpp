// The tiloma program with its desktop shell on a test display: one
// instance per user, and the tiloma:// links a later start hands over.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "program_fixture.h"
#include "support/display_session.h"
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

}  // namespace
