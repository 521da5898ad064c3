/*
 * Checks a mutex that owns its value and refuses access once a holder has left by an exception.
 * lock() yields a result that holds either a guard or an error text, and the guard releases the
 * mutex when it goes out of scope. The tests cover counting across threads, poisoning, and
 * exceptions that must not poison.
 */
#include "locks/mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(Mutex, GuardsItsValueAcrossThreads) {
    locks::Mutex<int> counter(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                auto guard = counter.lock();
                ASSERT_TRUE(guard.ok());
                // The first star unwraps the result, the second reaches the value through the
                // guard. Without exclusion, increments would be lost and the total would fall
                // below 4 * 1000.
                ++**guard;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(**counter.lock(), 4000);
}

TEST(Mutex, AHolderFailingByExceptionPoisonsIt) {
    locks::Mutex<std::vector<int>> values;
    try {
        auto guard = values.lock();
        ASSERT_TRUE(guard.ok());
        (*guard)->push_back(1);
        // Unwinding destroys the guard while this exception is in flight, and that marks the mutex
        // as poisoned.
        throw std::runtime_error("failed while holding");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(values.is_poisoned());
    const auto plain = values.lock();
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error(), "poisoned lock: another task failed inside");
    const auto named = values.lock("config");
    ASSERT_FALSE(named.ok());
    EXPECT_EQ(named.error(), "Failed to lock config: poisoned lock: another task failed inside");
    // A refused lock is released again: the next taker does not block.
    EXPECT_FALSE(values.lock("model manager").ok());
}

TEST(Mutex, ExceptionsCaughtInsideTheHolderOrBeforeTheLockDoNotPoison) {
    locks::Mutex<int> value(1);
    {
        auto guard = value.lock();
        try {
            throw std::runtime_error("handled");
        } catch (const std::runtime_error&) {
        }
    }
    EXPECT_FALSE(value.is_poisoned());
    // Taken while an exception unwinds, released before it ends.
    struct TakesLockWhileUnwinding {
        locks::Mutex<int>& mutex;
        // The exception was already in flight when this lock is taken, so its release must not
        // count as a failure of the holder.
        ~TakesLockWhileUnwinding() { EXPECT_TRUE(mutex.lock().ok()); }
    };
    try {
        TakesLockWhileUnwinding taker{value};
        throw std::runtime_error("unwinding");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(value.is_poisoned());
    EXPECT_TRUE(value.lock().ok());
}

}  // namespace
