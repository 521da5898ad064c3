#include <gtest/gtest.h>

#include "support/engine_mutants.h"

namespace {

// Damaged copies of a valid cohere model load or are refused with a
// message, and one that loads runs; none crashes, hangs, leaks or asks for
// more than 1 GiB at once.
TEST(CohereMutants, LoadOrRefuseCleanly) {
    const int count = 300;
    const std::vector<test_support::MutantFailure> failures =
        test_support::run_mutants(test_support::cohere_target(), 1, count);
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << count << " mutants failed:\n"
                                  << test_support::describe_failures(failures);
}

}  // namespace
