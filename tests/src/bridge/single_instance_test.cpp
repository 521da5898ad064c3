/*
 * Runs the single-instance logic against real lock files and sockets in a temporary folder. The
 * first start in a folder becomes the primary; later ones hand it their links and learn that they
 * did, and a press sent from outside reaches the primary's handler and brings back its result. The
 * remaining tests cover what must be refused: foreign links, malformed scene ids, and folders or
 * sockets that other users can enter or own. Two of them need root and are skipped without it.
 */
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>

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
    // The limit itself is allowed: the third link is exactly kMaxDeepLinkBytes long, the fourth
    // one byte longer. The scheme must stand at the very start, so a leading space is enough to be
    // refused.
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
        // A new capture for each link, so the count below belongs to this link alone.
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
        // Set explicitly because the mode of a new folder depends on the umask, and acquire()
        // refuses a folder that others may enter.
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    }

    // Records each later start as one list of links. The lock is needed because the callback may
    // run on another thread than the test, and the fixture must outlive the instance that holds
    // it.
    bridge::SingleInstance::OnSecondStart recorder() {
        return [this](std::vector<std::string> urls) {
            std::lock_guard lock(mutex_);
            starts_.push_back(std::move(urls));
            changed_.notify_all();
        };
    }

    // Returns a copy made under the lock. After five seconds it returns whatever has arrived,
    // possibly fewer than count, so callers check the size or use at().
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

    // Only the primary is told of later starts, so this one can pass a null callback. Its middle
    // link has another scheme and is dropped, while the two around it keep their order.
    auto second = bridge::SingleInstance::acquire(
        dir_, {"tiloma://auth?code=7", "https://elsewhere/", "tiloma://b"}, nullptr);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->primary, nullptr);
    EXPECT_TRUE(second->handed_over);

    // A start without links still reaches the first, so it can show its window.
    auto third = bridge::SingleInstance::acquire(dir_, {}, nullptr);
    ASSERT_TRUE(third) << third.error();
    EXPECT_TRUE(third->handed_over);

    // Each acquire() above had reported its hand-over before the next began, so the entries are
    // expected in that order.
    const auto starts = wait_for_starts(2);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0], (std::vector<std::string>{"tiloma://auth?code=7", "tiloma://b"}));
    EXPECT_TRUE(starts[1].empty());
}

TEST_F(SingleInstanceTest, TheLockIsFreedWhenTheFirstEnds) {
    {
        // Ownership lasts as long as the object: leaving this block ends the first instance and
        // frees the lock.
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
    // The group gets the right to enter and nothing else, and even that is too much.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::replace);
    auto opened = bridge::SingleInstance::acquire(dir_, {}, recorder());
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("open to other users"), std::string::npos) << opened.error();
    // The folder is checked before anything is created in it.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "instance.lock"));
}

using bridge::Press;

TEST_F(SingleInstanceTest, PressesReachTheRunningInstance) {
    auto first = bridge::SingleInstance::acquire(dir_, {}, recorder());
    ASSERT_TRUE(first && first->primary) << (first ? "" : first.error());

    // Before the run is ready to take presses.
    auto early = bridge::send_press(dir_, {Press::Kind::trigger, "1"});
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), "Tiloma is still starting; try again");

    std::vector<Press> taken;
    // The handler's result travels back to the sender, error text included. A send therefore
    // returns only after the handler has run, which is why taken can be read below without
    // waiting. The refused press returns before it is recorded.
    first->primary->on_press([&taken](const Press& press) -> utils::Result<void> {
        if (press.scene_id == "missing") return utils::fail("the settings hold no scene \"missing\"");
        taken.push_back(press);
        return {};
    });
    EXPECT_TRUE(bridge::send_press(dir_, {Press::Kind::trigger, "scene 1"}));
    EXPECT_TRUE(bridge::send_press(dir_, {Press::Kind::cancel, {}}));
    auto refused = bridge::send_press(dir_, {Press::Kind::trigger, "missing"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the settings hold no scene \"missing\"");
    EXPECT_EQ(taken, (std::vector<Press>{{Press::Kind::trigger, "scene 1"}, {Press::Kind::cancel, {}}}));
    // A press is no start: the window is not brought forward.
    EXPECT_TRUE(starts_.empty());
}

TEST_F(SingleInstanceTest, APressWithoutARunningInstanceSaysSo) {
    auto none = bridge::send_press(dir_, {Press::Kind::cancel, {}});
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().find("Tiloma is not running"), std::string::npos) << none.error();
    // A lock file left by an ended run, with nobody holding it.
    { auto ended = bridge::SingleInstance::acquire(dir_, {}, recorder()); }
    // The file outlives the run, so its presence says nothing about a running instance; what
    // counts is whether somebody holds the lock.
    ASSERT_TRUE(std::filesystem::exists(dir_ / "instance.lock"));
    auto stale = bridge::send_press(dir_, {Press::Kind::trigger, "1"});
    ASSERT_FALSE(stale);
    EXPECT_NE(stale.error().find("Tiloma is not running"), std::string::npos) << stale.error();
}

TEST_F(SingleInstanceTest, SceneIdsAreChecked) {
    struct Case {
        std::string scene_id;
        std::string error;
    };
    const Case cases[] = {
        {"", "a scene id is needed"},
        {"a\nb", "a scene id holds no control characters"},
        {std::string(bridge::kMaxSceneIdBytes + 1, 'x'), "a scene id is at most 256 bytes"},
    };
    for (const auto& c : cases) {
        // No instance runs in this test, yet the error is about the id: the id is checked before
        // anyone is looked for.
        auto sent = bridge::send_press(dir_, {Press::Kind::trigger, c.scene_id});
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error(), c.error);
    }
    EXPECT_TRUE(bridge::check_scene_id(std::string(bridge::kMaxSceneIdBytes, 'x')));
}

// A process of another user holds the lock and listens where ours would.
TEST_F(SingleInstanceTest, AnotherUsersSocketIsRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // The child writes one byte once it listens, so the parent does not send before the socket can
    // be reached.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The lock file and socket are made while the child is still root, because the folder is
        // closed to others. The group is changed before the user, since after setuid() the child
        // could no longer change its group.
        const int lock = ::open((dir_ / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
        ::flock(lock, LOCK_EX);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (dir_ / "instance.sock").string();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // Credentials are taken at listen(): those of the other user.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
        ::listen(fd, 1);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        // Leaves without running the test framework's cleanup, which belongs to the parent.
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    // The result is checked only after the child has been killed and reaped, because a failing
    // ASSERT returns at once and would leave it running.
    auto sent = bridge::send_press(dir_, {Press::Kind::trigger, "1"});
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "The instance socket belongs to another user");
}

TEST_F(SingleInstanceTest, AFolderOfAnotherUserIsRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to make another user's folder";
    // The mode stays at owner only, so it is the owner alone that makes the folder unacceptable.
    ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
    auto sent = bridge::send_press(dir_, {Press::Kind::cancel, {}});
    ASSERT_FALSE(sent);
    EXPECT_NE(sent.error().find("belongs to another user"), std::string::npos) << sent.error();
}

}  // namespace
