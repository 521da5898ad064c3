#include "process/runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/gguf_writer.h"
#include "utils/file.h"

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;

TEST(RunAndWait, GivesTheExitStatus) {
    EXPECT_EQ(*process::run_and_wait("true", {}), 0);
    EXPECT_EQ(*process::run_and_wait("sh", {"-c", "exit 7"}), 7);
    EXPECT_EQ(*process::run_and_wait("sh", {"-c", "echo hidden; kill -TERM $$"}), 128 + 15);
    const auto missing = process::run_and_wait("no-such-program-here", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(SpawnAndWaitFor, GivesTheStatusOfAProgramThatEndsInTime) {
    process::SystemProcessRunner runner;
    EXPECT_EQ(*runner.spawn_and_wait_for("sh", {"-c", "exit 4"}, 30s), std::optional<int>(4));
    EXPECT_EQ(*runner.spawn_and_wait_for("true", {}, 30s), std::optional<int>(0));
    // Still running at the end of the wait: no status.
    EXPECT_EQ(*runner.spawn_and_wait_for("sleep", {"5"}, 0ms), std::nullopt);
    const auto missing = runner.spawn_and_wait_for("no-such-program-here", {}, 1s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

// The program blocks its stop signals; what it starts must not inherit that.
TEST(SpawnAndWaitFor, ChildrenStartWithNoSignalBlocked) {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    const std::filesystem::path out = std::filesystem::path(test_support::temp_dir()) / "status";
    process::SystemProcessRunner runner;
    const std::string script = "grep SigBlk /proc/self/status > '" + out.string() + "'";
    const auto spawned = runner.spawn_and_wait_for("sh", {"-c", script}, 30s);
    const auto waited = process::run_and_wait("sh", {"-c", "kill -TERM $$; sleep 5"});
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_TRUE(spawned);
    EXPECT_EQ(*spawned, std::optional<int>(0));
    const auto status = utils::read_file(out);
    EXPECT_EQ(status ? *status : std::string(), "SigBlk:\t0000000000000000\n");
    ASSERT_TRUE(waited);
    EXPECT_EQ(*waited, 128 + SIGTERM);
}

}  // namespace

namespace {

using namespace std::chrono_literals;

TEST(SystemCommandRunner, GivesStatusOutputAndErrorsWithTheInputOnStandardInput) {
    process::SystemCommandRunner runner;
    auto echoed = runner.run("cat", {}, {.input = "two\nlines"});
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(echoed->status, 0);
    EXPECT_EQ(echoed->output, "two\nlines");
    auto failed = runner.run("sh", {"-c", "echo out; echo err >&2; exit 3"}, {});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 3);
    EXPECT_EQ(failed->output, "out\n");
    EXPECT_EQ(failed->errors, "err\n");
}

TEST(SystemCommandRunner, FailsClearlyAndNeverWaitsPastItsTimeOut) {
    process::SystemCommandRunner runner;
    const auto missing = runner.run("no-such-program-here", {}, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "no-such-program-here cannot be started: No such file or directory");
    const auto slow = runner.run("sleep", {"30"}, {.timeout = 100ms});
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), "sleep did not end within 100 ms");
    const auto large = runner.run("head", {"-c", "2000"}, {.input = std::string(4000, 'x'), .max_output = 1000});
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error(), "head wrote more than 1000 bytes");
}

// wl-copy leaves a helper serving the clipboard that keeps its files.
TEST(SystemCommandRunner, AHelperLeftBehindDoesNotHoldTheRun) {
    process::SystemCommandRunner runner;
    auto ended = runner.run("sh", {"-c", "(sleep 3; echo late >&2) & echo served"}, {.timeout = 2s});
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(ended->status, 0);
    EXPECT_EQ(ended->output, "served\n");
}

}  // namespace
