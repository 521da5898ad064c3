#include "polish/progress_forward.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/recording_sink.h"

namespace {

using llm::progress::LlmProgressEvent;
using llm::progress::LlmStage;

LlmProgressEvent record(LlmStage stage, std::uint32_t current, std::uint32_t total, std::uint8_t percentage,
                        std::optional<double> tokens_per_sec = std::nullopt) {
    LlmProgressEvent event;
    event.stage = stage;
    event.current = current;
    event.total = total;
    event.percentage = percentage;
    event.tokens_per_sec = tokens_per_sec;
    return event;
}

TEST(ProgressForward, EmitsEveryRecordInOrderUntilTheChannelCloses) {
    test_support::RecordingSink sink;
    auto [sender, receiver] = utils::channel::make<LlmProgressEvent>(16);
    ASSERT_TRUE(sender.send(record(LlmStage::Generating, 1, 4, 25)));
    ASSERT_TRUE(sender.send(record(LlmStage::Complete, 4, 4, 100, 2.5)));
    { auto closing = std::move(sender); }
    EXPECT_EQ(polish::forward_progress(std::move(receiver), sink), 2u);
    const auto events = sink.named("llm-progress");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload, R"({"stage":"generating","current":1,"total":4,"percentage":25})");
    EXPECT_EQ(events[1].payload,
              R"({"stage":"complete","current":4,"total":4,"percentage":100,"tokensPerSec":2.5})");
}

TEST(ProgressForward, AFailingSinkLosesOnlyThatEvent) {
    test_support::RecordingSink sink;
    sink.fail_every_emit();
    auto [sender, receiver] = utils::channel::make<LlmProgressEvent>(16);
    std::thread feeder([sender = std::move(sender)]() mutable {
        for (std::uint32_t i = 0; i < 40; ++i) ASSERT_TRUE(sender.send(record(LlmStage::Generating, i, 40, 0)));
    });
    EXPECT_EQ(polish::forward_progress(std::move(receiver), sink), 40u);
    feeder.join();
}

}  // namespace
