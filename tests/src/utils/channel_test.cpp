/*
 * Runs a bounded channel between two threads to check order, blocking on a full queue, and how
 * each side learns that the other is gone.
 */
#include "utils/channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(Channel, DeliversInOrderAndClosesWithTheLastSender) {
    auto [sender, receiver] = utils::bounded_channel<int>(2);
    std::thread producer([sender = std::move(sender)]() mutable {
        utils::Sender<int> copy = sender;
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(sender.send(i));  // waits while two are queued
        // The copy still keeps the channel open, so 5 must arrive too; recv gives no value only
        // after the copy is destroyed when the lambda returns.
        sender.release();
        EXPECT_TRUE(copy.send(5));
    });
    std::vector<int> got;
    while (auto value = receiver.recv()) got.push_back(*value);
    producer.join();
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(receiver.recv(), std::nullopt);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto channel = utils::bounded_channel<int>(1);
    utils::Sender<int> sender = std::move(channel.first);
    ASSERT_TRUE(sender.send(1));
    std::thread blocked([&] { EXPECT_FALSE(sender.send(2)); });  // full: waits for the receiver
    { auto gone = std::move(channel.second); }
    blocked.join();
    EXPECT_FALSE(sender.send(3));
}

}  // namespace
