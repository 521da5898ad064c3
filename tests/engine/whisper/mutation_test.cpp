#include <gtest/gtest.h>

#include <vector>

#include "support/mutant_runner.h"
#include "support/whisper_fixture.h"

namespace {

// Damaged copies of a valid model load or are refused with a message; none
// crashes, hangs, leaks or asks for more than 1 GiB at once, and the graphs
// of those that load build without tripping an assertion.
TEST(WhisperMutants, LoadOrRefuseCleanly) {
    const int count = 300;
    const std::vector<test_support::MutantFailure> failures =
        test_support::run_mutants(test_support::whisper_target(), 1, count);
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << count << " mutants failed:\n"
                                  << test_support::describe_failures(failures);
}

}  // namespace
