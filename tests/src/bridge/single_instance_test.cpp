#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/single_instance.h"
#include "support/gguf_writer.h"
#include "support/spdlog_capture.h"

namespace {

using std::filesystem::path;

TEST(DeepLink, AcceptsOnlyOurSchemeUpToTheLimit) {
    const std::string prefix = "tiloma://";
    struct Case {
        std::string url;
        bool accepted;
    };
    const Case cases[] = {
        {"tiloma://auth?code=1", true},
        {"tiloma://", true},
        {prefix + std::string(bridge::kMaxDeepLinkBytes - prefix.size(), 'a'), true},
        {prefix + std::string(bridge::kMaxDeepLinkBytes - prefix.size() + 1, 'a'), false},
        {"https://example.org/", false},
        {"tiloma:/x", false},
        {" tiloma://x", false},
        {"", false},
    };
    for (const auto& c : cases) {
        test_support::CapturedLogger log("bridge");
        EXPECT_EQ(bridge::accept_deep_link(c.url), c.accepted) << c.url.substr(0, 40);
        // A dropped link leaves a line saying so; an accepted one none.
        EXPECT_EQ(log.lines().size(), c.accepted ? 0u : 1u) << c.url.substr(0, 40);
    }
}

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_);
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    }

    bridge::SingleInstance::OnSecondStart recorder() {
        return [this](std::vector<std::string> urls) {
            std::lock_guard lock(mutex_);
            starts_.push_back(std::move(urls));
            changed_.notify_all();
        };
    }

    std::vector<std::vector<std::string>> wait_for_starts(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return starts_.size() >= count; });
        return starts_;
    }

    path dir_ = path(test_support::temp_dir()) / "instance";
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<std::string>> starts_;
};

TEST_F(SingleInstanceTest, SecondStartHandsItsLinksToTheFirst) {
    auto first = bridge::SingleInstance::acquire(dir_, {}, recorder());
    ASSERT_TRUE(first) << first.error();
    ASSERT_NE(first->primary, nullptr);
    EXPECT_FALSE(first->handed_over);

    auto second = bridge::SingleInstance::acquire(
        dir_, {"tiloma://auth?code=7", "https://elsewhere/", "tiloma://b"}, nullptr);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->primary, nullptr);
    EXPECT_TRUE(second->handed_over);

    // A start without links still reaches the first, so it can show its window.
    auto third = bridge::SingleInstance::acquire(dir_, {}, nullptr);
    ASSERT_TRUE(third) << third.error();
    EXPECT_TRUE(third->handed_over);

    const auto starts = wait_for_starts(2);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0], (std::vector<std::string>{"tiloma://auth?code=7", "tiloma://b"}));
    EXPECT_TRUE(starts[1].empty());
}

TEST_F(SingleInstanceTest, TheLockIsFreedWhenTheFirstEnds) {
    {
        auto first = bridge::SingleInstance::acquire(dir_, {}, recorder());
        ASSERT_TRUE(first && first->primary) << (first ? "" : first.error());
    }
    // The socket of the ended instance is gone or stale; the next start leads.
    auto next = bridge::SingleInstance::acquire(dir_, {}, recorder());
    ASSERT_TRUE(next) << next.error();
    EXPECT_NE(next->primary, nullptr);
    auto after = bridge::SingleInstance::acquire(dir_, {"tiloma://x"}, nullptr);
    ASSERT_TRUE(after) << after.error();
    EXPECT_TRUE(after->handed_over);
    EXPECT_EQ(wait_for_starts(1).at(0), std::vector<std::string>{"tiloma://x"});
}

TEST_F(SingleInstanceTest, RefusesAFolderOthersMayEnter) {
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::replace);
    auto opened = bridge::SingleInstance::acquire(dir_, {}, recorder());
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("open to other users"), std::string::npos) << opened.error();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "instance.lock"));
}

}  // namespace
