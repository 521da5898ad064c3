#include "utils/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using utils::channel::Receiver;
using utils::channel::Sender;

TEST(Channel, CopiedSendersFeedOneFifo) {
    auto [first, receiver] = utils::channel::unbounded<int>();
    Sender<int> second = first;
    ASSERT_TRUE(first.send(1).ok());
    ASSERT_TRUE(second.send(2).ok());
    ASSERT_TRUE(first.send(3).ok());
    for (int expected : {1, 2, 3}) {
        auto got = receiver.recv();
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, expected);
    }
}

TEST(Channel, EachSenderThreadKeepsItsOrder) {
    auto [sender, receiver] = utils::channel::unbounded<std::pair<int, int>>();
    constexpr int kThreads = 4;
    constexpr int kMessages = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, copy = sender] {
            for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(copy.send({t, i}).ok());
        });
    }
    sender = Sender<std::pair<int, int>>();  // only the threads' copies remain
    std::vector<int> next(kThreads, 0);
    int received = 0;
    while (true) {
        auto got = receiver.recv();
        if (!got) break;
        auto [t, i] = *got;
        EXPECT_EQ(i, next[t]++);
        ++received;
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(received, kThreads * kMessages);
}

TEST(Channel, ClosedWhenTheLastSenderLeavesAfterDeliveringWhatWasQueued) {
    auto [sender, receiver] = utils::channel::unbounded<int>();
    {
        Sender<int> copy = sender;
        sender = Sender<int>();
        ASSERT_TRUE(copy.send(7).ok());
    }
    auto queued = receiver.recv();
    ASSERT_TRUE(queued.ok());
    EXPECT_EQ(*queued, 7);
    for (auto result : {receiver.recv().ok(), receiver.try_recv().ok(), receiver.recv_timeout(1s).ok()}) {
        EXPECT_FALSE(result);
    }
    auto closed = receiver.recv();
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error(), "receiving on a closed channel");
}

TEST(Channel, ClosedForSendersWhenTheReceiverLeaves) {
    auto [sender, receiver] = utils::channel::unbounded<int>();
    ASSERT_TRUE(sender.send(1).ok());
    receiver = Receiver<int>();
    auto sent = sender.send(2);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), "sending on a closed channel");
}

TEST(Channel, DroppingTheReceiverDropsQueuedMessages) {
    // A queued reply sender must go with the receiver, or its waiter hangs.
    auto [reply_sender, reply_receiver] = utils::channel::unbounded<int>();
    {
        auto [sender, receiver] = utils::channel::unbounded<Sender<int>>();
        ASSERT_TRUE(sender.send(std::move(reply_sender)).ok());
    }
    auto reply = reply_receiver.recv();
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "receiving on a closed channel");
}

TEST(Channel, ReceiveWithADeadline) {
    auto [sender, receiver] = utils::channel::unbounded<int>();
    auto nothing = receiver.recv_timeout(20ms);
    ASSERT_TRUE(nothing.ok());
    EXPECT_FALSE(nothing->has_value());

    std::thread late([copy = sender] {
        std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(copy.send(5).ok());
    });
    auto arrived = receiver.recv_until(std::chrono::steady_clock::now() + 10s);
    late.join();
    ASSERT_TRUE(arrived.ok());
    ASSERT_TRUE(arrived->has_value());
    EXPECT_EQ(**arrived, 5);

    // A sender leaving ends the wait at once, before the deadline.
    std::thread leaving([moved = std::move(sender)]() mutable {
        std::this_thread::sleep_for(20ms);
        moved = Sender<int>();
    });
    auto closed = receiver.recv_timeout(10s);
    leaving.join();
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error(), "receiving on a closed channel");
}

TEST(Channel, TryReceiveDoesNotWait) {
    auto [sender, receiver] = utils::channel::unbounded<int>();
    auto empty = receiver.try_recv();
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty->has_value());
    ASSERT_TRUE(sender.send(9).ok());
    auto full = receiver.try_recv();
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->value(), 9);
}

TEST(Channel, BoundedSendWaitsForRoom) {
    auto [sender, receiver] = utils::channel::bounded<int>(1);
    ASSERT_TRUE(sender.send(1).ok());
    std::atomic<bool> second_sent{false};
    std::thread blocked([&, copy = sender] {
        ASSERT_TRUE(copy.send(2).ok());
        second_sent = true;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(second_sent.load());  // the channel holds one message
    EXPECT_EQ(*receiver.recv(), 1);
    EXPECT_EQ(*receiver.recv(), 2);
    blocked.join();
    EXPECT_TRUE(second_sent.load());
}

TEST(Channel, ABoundedSenderWaitingForRoomFailsWhenTheReceiverLeaves) {
    auto [sender, receiver] = utils::channel::bounded<int>(1);
    ASSERT_TRUE(sender.send(1).ok());
    utils::Result<void> blocked_result;
    std::thread blocked([&, copy = sender] { blocked_result = copy.send(2); });
    std::this_thread::sleep_for(20ms);
    receiver = Receiver<int>();
    blocked.join();
    ASSERT_FALSE(blocked_result.ok());
    EXPECT_EQ(blocked_result.error(), "sending on a closed channel");
}

TEST(Channel, DefaultEndsAreClosed) {
    Sender<int> sender;
    Receiver<int> receiver;
    EXPECT_EQ(sender.send(1).error(), "sending on a closed channel");
    EXPECT_EQ(receiver.recv().error(), "receiving on a closed channel");
}

}  // namespace
