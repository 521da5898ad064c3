// The test runs' thread setting, which the engine tests' sessions and
// graphs take.
#include <gtest/gtest.h>

#include "support/engine_threads.h"
#include "support/scoped_env.h"

namespace {

TEST(EngineThreads, ReadTheTestRunsSetting) {
    struct Case {
        const char* value;  // null: unset
        int threads;
    };
    const Case cases[] = {{nullptr, 1}, {"1", 1}, {"3", 3}, {"0", 1}, {"-2", 1}, {"x", 1}, {"2x", 1}, {"", 1}};
    for (const Case& c : cases) {
        test_support::ScopedEnv env("TILOMA_TEST_THREADS", c.value);
        EXPECT_EQ(test_support::engine_threads(), c.threads) << (c.value != nullptr ? c.value : "(unset)");
    }
}

}  // namespace
