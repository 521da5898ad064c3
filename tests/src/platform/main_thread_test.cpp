/*
 * Checks the task queue of a main loop and the helper that runs a function on the loop's thread
 * and waits for it. Tasks may be posted from other threads, but they run on the thread that
 * created the loop, through run() or run_pending().
 */
#include "platform/main_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(PlainMainLoop, RunsPostedTasksInOrderOnItsThread) {
    platform::PlainMainLoop loop;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::thread poster([&] {
        EXPECT_FALSE(loop.is_main_thread());
        for (int i = 0; i < 5; ++i) {
            // The index is captured by value, since the task may run after the counter has moved
            // on.
            loop.post([&, i] {
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
        }
        // Quitting is itself the last task, so the five before it have run by the time run()
        // returns.
        loop.post([&] { loop.quit(); });
    });
    EXPECT_TRUE(loop.is_main_thread());
    loop.run();
    poster.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(PlainMainLoop, RunPendingOnlyOnTheMainThread) {
    platform::PlainMainLoop loop;
    int runs = 0;
    loop.post([&] { ++runs; });
    loop.post([&] { ++runs; });
    // A start value other than 0 proves that the call really returned 0 from the foreign thread.
    std::size_t from_other = 99;
    std::thread([&] { from_other = loop.run_pending(); }).join();
    EXPECT_EQ(from_other, 0u);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(loop.run_pending(), 2u);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(loop.run_pending(), 0u);
}

TEST(PlainMainLoop, QuitBeforeRunReturnsAtOnce) {
    platform::PlainMainLoop loop;
    // The early request is remembered for one run() and used up by it, so the second run() below
    // does execute its task.
    loop.quit();
    loop.run();  // returns
    bool ran = false;
    loop.post([&] {
        ran = true;
        loop.quit();
    });
    loop.run();
    EXPECT_TRUE(ran);
}

TEST(RunAndWait, InlineOnTheMainThreadPostedFromAnother) {
    platform::PlainMainLoop loop;
    bool inline_ran = false;
    // On the loop's own thread the function must run directly: queued, it would wait for a loop
    // that cannot advance.
    platform::run_and_wait(loop, [&] { inline_ran = true; });
    EXPECT_TRUE(inline_ran);
    EXPECT_EQ(loop.run_pending(), 0u);

    std::atomic<bool> returned{false};
    std::thread::id ran_on;
    std::thread caller([&] {
        platform::run_and_wait(loop, [&] { ran_on = std::this_thread::get_id(); });
        returned = true;
        // Reached only after the task has finished on the loop's thread, so run() ends with the
        // result in place.
        loop.quit();
    });
    loop.run();
    caller.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
