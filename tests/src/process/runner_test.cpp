#include "process/runner.h"

#include <gtest/gtest.h>

namespace {

TEST(RunAndWait, GivesTheExitStatus) {
    EXPECT_EQ(*process::run_and_wait("true", {}), 0);
    EXPECT_EQ(*process::run_and_wait("sh", {"-c", "exit 7"}), 7);
    EXPECT_EQ(*process::run_and_wait("sh", {"-c", "echo hidden; kill -TERM $$"}), 128 + 15);
    const auto missing = process::run_and_wait("no-such-program-here", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
