/*
 * Checks thread names, the stoppable group of background threads, and the fatal exit. Names are
 * read from inside the thread that carries them and handed back after a join. The fatal case runs
 * in a child process, because the call ends the process it runs in.
 */
#include "utils/thread.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/forked.h"
#include "utils/fatal.h"

namespace {

// Takes a plain function pointer, so the lambdas passed in cannot capture and get the result's
// address as an argument. The join comes before the return, which makes the thread's write visible
// and keeps seen alive long enough.
std::string name_seen_on(std::thread (*start)(std::string* seen)) {
    std::string seen;
    std::thread thread = start(&seen);
    thread.join();
    return seen;
}

TEST(ThreadTest, EachThreadReportsItsName) {
    EXPECT_STREQ(utils::current_thread_name(), "main");  // the test's main thread
    EXPECT_EQ(name_seen_on([](std::string* seen) {
                  return utils::spawn_thread("audio-capture", [seen] { *seen = utils::current_thread_name(); });
              }),
              "audio-capture");
    EXPECT_EQ(name_seen_on([](std::string* seen) {
                  return std::thread([seen] { *seen = utils::current_thread_name(); });
              }),
              "unknown");
    EXPECT_EQ(name_seen_on([](std::string* seen) {
                  return utils::spawn_thread("", [seen] { *seen = utils::current_thread_name(); });
              }),
              "unknown");
}

TEST(BackgroundThreadsTest, AStopWakesEveryWaitAndJoinsEveryThread) {
    utils::BackgroundThreads threads;
    std::atomic<int> woken{0};
    std::atomic<int> named{0};
    // A thread that reaches its wait only after the stop is counted as well, since wait_for then
    // returns false at once. The counts therefore do not depend on how fast the threads start.
    for (int i = 0; i < 3; ++i) {
        threads.spawn("waiter", [&] {
            if (std::string(utils::current_thread_name()) == "waiter") ++named;
            // An hour: only the stop ends it.
            if (!threads.wait_for(std::chrono::hours(1))) ++woken;
        });
    }
    EXPECT_FALSE(threads.stopping());
    threads.stop_and_join();
    // Reading the counters is meaningful only after the join, when no thread can still be about to
    // raise them.
    EXPECT_EQ(woken, 3);
    EXPECT_EQ(named, 3);
    EXPECT_TRUE(threads.stopping());
    EXPECT_FALSE(threads.wait_for(std::chrono::hours(1)));
    // Once stopped, nothing new starts; a second stop is harmless.
    bool ran = false;
    threads.spawn("late", [&] { ran = true; });
    threads.stop_and_join();
    EXPECT_FALSE(ran);
}

TEST(BackgroundThreadsTest, AShortWaitRunsOutWithoutAStop) {
    utils::BackgroundThreads threads;
    EXPECT_TRUE(threads.wait_for(std::chrono::milliseconds(1)));
}

TEST(ThreadTest, LongNamesAreCutWithoutSplittingACharacter) {
    // 62 ASCII bytes, then a three-byte character that would end at byte 65.
    const std::string name = std::string(62, 'a') + "語" + "tail";
    std::string seen;
    utils::spawn_thread(name, [&seen] { seen = utils::current_thread_name(); }).join();
    // The character is dropped whole, leaving 62 bytes and no partial sequence at the end.
    EXPECT_EQ(seen, std::string(62, 'a'));
}

TEST(FatalTest, WithoutAHandlerPrintsTheLocationAndAborts) {
    // The number must be that of the line with the fatal call, so these two lines have to stay
    // next to each other.
    const int line = __LINE__ + 1;
    const auto outcome = test_support::run_in_child([] { utils::fatal("state lost"); });
    EXPECT_EQ(outcome.signal, SIGABRT);
    EXPECT_NE(outcome.stderr_text.find("thread_test.cpp:" + std::to_string(line) + ":"), std::string::npos)
        << outcome.stderr_text;
    EXPECT_NE(outcome.stderr_text.find(": state lost\n"), std::string::npos) << outcome.stderr_text;
}

}  // namespace
