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
