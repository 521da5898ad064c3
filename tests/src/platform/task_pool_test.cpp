#include "platform/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "support/spdlog_capture.h"

namespace {

using namespace std::chrono_literals;

TEST(TaskPool, BlockedTasksDoNotHoldUpLaterOnes) {
    platform::TaskPool pool;
    std::latch release(1);
    std::atomic<int> blocked_done{0};
    // More blocked tasks than a fixed pool would have threads.
    for (int i = 0; i < 20; ++i) {
        pool.spawn([&] {
            release.wait();
            ++blocked_done;
        });
    }
    std::promise<void> quick;
    pool.spawn([&] { quick.set_value(); });
    EXPECT_EQ(quick.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(blocked_done.load(), 0);
    EXPECT_GE(pool.worker_count(), 21u);
    release.count_down();
}

TEST(TaskPool, DestructionRunsEveryQueuedTask) {
    std::atomic<int> done{0};
    {
        platform::TaskPool pool;
        for (int i = 0; i < 50; ++i) pool.spawn([&] { ++done; });
    }
    EXPECT_EQ(done.load(), 50);
}

TEST(TaskPool, IdleWorkersAreReusedAndLeave) {
    platform::TaskPool pool(50ms);
    std::promise<void> first;
    pool.spawn([&] { first.set_value(); });
    first.get_future().wait();
    // Wait until the worker is idle again, then reuse it.
    std::promise<void> second;
    std::this_thread::sleep_for(5ms);
    pool.spawn([&] { second.set_value(); });
    second.get_future().wait();
    EXPECT_LE(pool.worker_count(), 2u);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (pool.worker_count() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(pool.worker_count(), 0u);
    // A pool whose workers have all left still starts new tasks.
    std::promise<void> third;
    pool.spawn([&] { third.set_value(); });
    EXPECT_EQ(third.get_future().wait_for(30s), std::future_status::ready);
}

TEST(TaskPool, ThrowingTaskIsLoggedAndTheWorkerGoesOn) {
    test_support::CapturedLogger log;
    platform::TaskPool pool;
    pool.spawn([] { throw std::runtime_error("boom"); });
    std::promise<void> after;
    pool.spawn([&] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(30s), std::future_status::ready);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!log.has(spdlog::level::err, "[TaskPool] task failed: boom") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(log.has(spdlog::level::err, "[TaskPool] task failed: boom"));
}

TEST(TaskPool, TaskMaySpawnAnotherWhileThePoolStops) {
    std::atomic<bool> inner{false};
    {
        platform::TaskPool pool;
        pool.spawn([&] {
            std::this_thread::sleep_for(10ms);
            pool.spawn([&] { inner = true; });
        });
    }
    EXPECT_TRUE(inner);
}

}  // namespace
