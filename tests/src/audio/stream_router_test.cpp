/*
 * Checks the router that passes audio blocks to a streaming worker through a queue. open() makes a
 * new queue, keeps the sending end and returns the receiving one; feed() copies a block into it
 * while it is open. take() hands the sender to the caller, who then sends the closing command
 * behind the blocks already queued.
 */
#include "audio/stream_router.h"

#include <gtest/gtest.h>

#include <variant>
#include <vector>

namespace {

using audio::stream_router::StreamCmd;
using audio::stream_router::StreamRouter;

// An error, an empty queue and a command other than Feed all give an empty vector, so each shows
// up as a failed comparison and not as a bad access.
std::vector<float> fed_samples(audio::stream_router::StreamCmdReceiver& receiver) {
    auto cmd = receiver.try_recv();
    if (!cmd.ok() || !cmd->has_value() || !std::holds_alternative<StreamCmd::Feed>((*cmd)->value)) return {};
    return std::get<StreamCmd::Feed>((*cmd)->value).samples;
}

TEST(StreamRouter, FeedsCopiesInOrderWhileOpen) {
    StreamRouter router;
    auto receiver = router.open();
    EXPECT_TRUE(router.active());
    std::vector<float> block = {0.1f, 0.2f};
    router.feed(block);
    // Changing the block after the first feed proves that the queue holds its own copy.
    block[0] = 9.0f;
    router.feed(block);
    EXPECT_EQ(fed_samples(receiver), (std::vector<float>{0.1f, 0.2f}));
    EXPECT_EQ(fed_samples(receiver), (std::vector<float>{9.0f, 0.2f}));
}

TEST(StreamRouter, FeedBeforeOpenAndAfterTakeDoesNothing) {
    StreamRouter router;
    router.feed(std::vector<float>{1.0f});  // never opened: no queue, no effect
    EXPECT_FALSE(router.take().has_value());

    auto receiver = router.open();
    auto sender = router.take();
    ASSERT_TRUE(sender.has_value());
    EXPECT_FALSE(router.active());
    router.feed(std::vector<float>{1.0f});
    auto nothing = receiver.try_recv();
    ASSERT_TRUE(nothing.ok());  // the taken sender keeps the queue open
    EXPECT_FALSE(nothing->has_value());
    EXPECT_FALSE(router.take().has_value());

    ASSERT_TRUE(sender->send(StreamCmd{StreamCmd::Cancel{}}).ok());
    auto cmd = receiver.try_recv();
    ASSERT_TRUE(cmd.ok());
    ASSERT_TRUE(cmd->has_value());
    EXPECT_TRUE(std::holds_alternative<StreamCmd::Cancel>((*cmd)->value));
}

TEST(StreamRouter, ReopeningClosesTheEarlierQueue) {
    StreamRouter router;
    auto first = router.open();
    auto second = router.open();
    EXPECT_FALSE(first.recv().ok());  // its only sender is gone
    router.feed(std::vector<float>{0.5f});
    EXPECT_EQ(fed_samples(second), (std::vector<float>{0.5f}));
}

TEST(StreamRouter, AGoneWorkerIsIgnored) {
    StreamRouter router;
    { auto worker_end = router.open(); }
    router.feed(std::vector<float>{0.5f});  // the send fails quietly
    // The failed send does not clear the router: its sender is still there to be taken.
    EXPECT_TRUE(router.take().has_value());
}

}  // namespace
