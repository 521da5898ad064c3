#include "utils/thread.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <thread>

#include "support/forked.h"
#include "utils/fatal.h"

namespace {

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

TEST(ThreadTest, LongNamesAreCutWithoutSplittingACharacter) {
    // 62 ASCII bytes, then a three-byte character that would end at byte 65.
    const std::string name = std::string(62, 'a') + "語" + "tail";
    std::string seen;
    utils::spawn_thread(name, [&seen] { seen = utils::current_thread_name(); }).join();
    EXPECT_EQ(seen, std::string(62, 'a'));
}

TEST(FatalTest, WithoutAHandlerPrintsTheLocationAndAborts) {
    const int line = __LINE__ + 1;
    const auto outcome = test_support::run_in_child([] { utils::fatal("state lost"); });
    EXPECT_EQ(outcome.signal, SIGABRT);
    EXPECT_NE(outcome.stderr_text.find("thread_test.cpp:" + std::to_string(line) + ":"), std::string::npos)
        << outcome.stderr_text;
    EXPECT_NE(outcome.stderr_text.find(": state lost\n"), std::string::npos) << outcome.stderr_text;
}

}  // namespace
