#include "audio/capture_messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <variant>

namespace {

using audio::capture::AudioChunk;
using audio::capture::Cmd;

TEST(CaptureMessages, CommandsArriveInTheOrderSent) {
    auto [sender, receiver] = audio::capture::command_channel();
    audio::capture::CmdSender handle_copy = sender;
    ASSERT_TRUE(sender.send(Cmd{Cmd::SetStreamingMode{true}}).ok());
    ASSERT_TRUE(handle_copy.send(Cmd{Cmd::Start{"scene-1"}}).ok());
    ASSERT_TRUE(sender.send(Cmd{Cmd::Cancel{}}).ok());

    auto first = receiver.recv();
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(std::holds_alternative<Cmd::SetStreamingMode>(first->value));
    EXPECT_TRUE(std::get<Cmd::SetStreamingMode>(first->value).enabled);
    auto second = receiver.recv();
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(std::holds_alternative<Cmd::Start>(second->value));
    EXPECT_EQ(std::get<Cmd::Start>(second->value).scene_id, "scene-1");
    auto third = receiver.recv();
    ASSERT_TRUE(third.ok());
    EXPECT_TRUE(std::holds_alternative<Cmd::Cancel>(third->value));
}

TEST(CaptureMessages, ACommandAfterTheLoopEndedFails) {
    auto [sender, receiver] = audio::capture::command_channel();
    { auto loop_end = std::move(receiver); }
    auto sent = sender.send(Cmd{Cmd::Shutdown{}});
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), "sending on a closed channel");
}

TEST(CaptureMessages, AStopAnsweredCarriesTheSamples) {
    auto [sender, receiver] = audio::capture::command_channel();
    auto [reply, answer] = audio::capture::stop_reply_channel();
    ASSERT_TRUE(sender.send(Cmd{Cmd::Stop{reply}}).ok());
    std::thread loop([commands = std::move(receiver)]() mutable {
        auto command = commands.recv();
        ASSERT_TRUE(command.ok());
        ASSERT_TRUE(std::get<Cmd::Stop>(command->value).reply.send({{0.25f, -0.5f}}).ok());
    });
    auto samples = answer.recv();
    loop.join();
    ASSERT_TRUE(samples.ok());
    EXPECT_EQ(samples->samples, (std::vector<float>{0.25f, -0.5f}));
}

TEST(CaptureMessages, AnIncompleteStopAnswerIsAnError) {
    auto complete = audio::capture::stop_samples({{0.5f}, true});
    ASSERT_TRUE(complete.ok());
    EXPECT_EQ(*complete, std::vector<float>{0.5f});
    auto incomplete = audio::capture::stop_samples({{0.5f}, false});
    ASSERT_FALSE(incomplete.ok());
    EXPECT_EQ(incomplete.error(), audio::capture::kRecognitionIncompleteText);
}

TEST(CaptureMessages, AStopDroppedUnansweredFailsTheWaiter) {
    auto [sender, receiver] = audio::capture::command_channel();
    auto [reply, answer] = audio::capture::stop_reply_channel();
    ASSERT_TRUE(sender.send(Cmd{Cmd::Stop{std::move(reply)}}).ok());
    // The loop ends with the Stop still queued.
    std::thread loop([commands = std::move(receiver)]() mutable { auto ended = std::move(commands); });
    auto samples = answer.recv();
    loop.join();
    ASSERT_FALSE(samples.ok());
    EXPECT_EQ(samples.error(), "receiving on a closed channel");
}

TEST(CaptureMessages, ChunksWaitForADeadline) {
    auto [sender, receiver] = audio::capture::chunk_channel();
    ASSERT_TRUE(sender.send(AudioChunk{AudioChunk::Samples{{0.1f, 0.2f}}}).ok());
    ASSERT_TRUE(sender.send(AudioChunk{AudioChunk::End{}}).ok());
    auto samples = receiver.recv_timeout(std::chrono::seconds(5));
    ASSERT_TRUE(samples.ok() && samples->has_value());
    EXPECT_EQ(std::get<AudioChunk::Samples>((*samples)->value).samples.size(), 2u);
    auto end = receiver.recv_timeout(std::chrono::seconds(5));
    ASSERT_TRUE(end.ok() && end->has_value());
    EXPECT_TRUE(std::holds_alternative<AudioChunk::End>((*end)->value));
    auto none = receiver.recv_timeout(std::chrono::milliseconds(10));
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
}

TEST(CaptureMessages, TheStartupReportHoldsOneAnswer) {
    auto [report, reader] = audio::capture::startup_channel();
    ASSERT_TRUE(report.send(utils::fail("no input device")).ok());
    auto answer = reader.recv();
    ASSERT_TRUE(answer.ok());
    ASSERT_FALSE(answer->ok());
    EXPECT_EQ(answer->error(), "no input device");
    EXPECT_FALSE(audio::capture::make_paused()->load());
}

}  // namespace
