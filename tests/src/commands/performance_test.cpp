// The statistics commands through the dispatcher, with both tracker states
// registered in a test folder.
#include "commands/performance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "src/dispatcher/harness.h"
#include "support/gguf_writer.h"
#include "support/spdlog_capture.h"

namespace fs = std::filesystem;

namespace {

// Both trackers are built on the same folder, so a test can look there for their files. The
// constructor body runs after folder_ and app exist, which lets it put the trackers into the
// harness's context before a command is sent.
class PerformanceCommandsTest : public ::testing::Test {
protected:
    PerformanceCommandsTest() {
        app.context.performance = commands::performance::init_performance_tracker(folder_);
        app.context.llm_performance = commands::performance::init_llm_performance_tracker(folder_);
    }

    // The reply comes back as one string, compact JSON on success or "error: " plus the message,
    // so a refused command is compared in the same way as an answered one.
    std::string answer(const std::string& name, const std::string& payload = "{}") {
        return app.answer_text(name, payload);
    }

    fs::path folder_ = fs::path(test_support::temp_dir()) / "tmp";
    test_support::DispatchHarness app;
};

TEST_F(PerformanceCommandsTest, RecognitionStatistics) {
    test_support::CapturedLogger log;
    EXPECT_EQ(answer("get_performance_stats"), R"({"stats":{}})");
    EXPECT_TRUE(log.has(spdlog::level::info, "[get_performance_stats] Stats keys: [], count: 0"));
    // With no sample recorded an estimate is still given: 10 s of audio yields 4.0, or 0.4 of its
    // length. The avgRtf of 0.0 shows that this rate isn't reported as a measured average.
    EXPECT_EQ(answer("estimate_transcribe_time", R"({"request":{"modelId":"m","device":"GPU","audioDuration":10}})"),
              R"({"estimatedTime":4.0,"hasSufficientData":false,"samples":0,"avgRtf":0.0})");

    // 0.5 s for 2.5 s of audio is a ratio of 0.2, so after three equal samples 10 s of audio is
    // estimated at 10 * 0.2 = 2.0 s, and three samples are enough for hasSufficientData.
    const std::string sample = R"({"request":{"modelId":"m","device":"GPU","audioDuration":2.5,"transcribeTime":0.5}})";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(answer("record_performance", sample), "null");
    EXPECT_TRUE(log.has(spdlog::level::info, "[record_performance] model: m, device: GPU, audio: 2.50s, transcribe: 0.50s"));
    EXPECT_EQ(answer("estimate_transcribe_time", R"({"request":{"modelId":"m","device":"GPU","audioDuration":10}})"),
              R"({"estimatedTime":2.0,"hasSufficientData":true,"samples":3,"avgRtf":0.2})");
    EXPECT_TRUE(log.has(spdlog::level::info, "[estimate_transcribe_time] model: m, device: GPU, audio: 10.00s"));

    // The recognition threads' samples land under the "Auto" key.
    const auto record_speed = commands::performance::speed_recorder(app.context.performance);
    ASSERT_TRUE(record_speed);
    // 0.375 / 1.5 = 0.25. These values are exact in binary, so the JSON compared below has no
    // rounding digits.
    record_speed("m", "Auto", 1.5, 0.375);
    EXPECT_FALSE(commands::performance::speed_recorder(nullptr));  // not registered: no recorder
    const auto stats = app.call("get_performance_stats");
    ASSERT_TRUE(stats.ok()) << stats.error();
    // The first [0] is "stats" and the second its first entry, "m_Auto", which stands ahead of
    // "m_GPU" although it was recorded later. The expected time is read back from the tracker
    // because it changes from run to run.
    EXPECT_EQ(json::write_compact(stats->as_object()[0].value.as_object()[0].value),
              R"({"samples":1,"avgRtf":0.25,"minRtf":0.25,"maxRtf":0.25,"lastUpdated":)" +
                  std::to_string(app.context.performance->tracker.get_model_stats("m", "Auto")->last_updated) +
                  R"(,"totalAudioDuration":1.5,"totalTranscribeTime":0.375})");
    EXPECT_TRUE(log.has(spdlog::level::info, R"([get_performance_stats] Stats keys: ["m_Auto", "m_GPU"], count: 2)"));
}

TEST_F(PerformanceCommandsTest, PolishingStatistics) {
    test_support::CapturedLogger log;
    // A model without samples is estimated from the text length: 460 gives 1.7 s, which fits 0.7 +
    // (460 - 300) / 160. Here avgTimeMs repeats the estimate in milliseconds.
    EXPECT_EQ(answer("estimate_llm_time", R"({"request":{"modelId":"gpt","textLen":460}})"),
              R"({"estimatedTime":1.7,"hasSufficientData":false,"interval":"long","samples":0,"avgTimeMs":1700.0})");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(answer("record_llm_performance", R"({"request":{"modelId":"gpt","textLen":200,"processTime":900}})"),
                  "null");
    }
    // The log rounds 899.6 to 900ms, but the stored value keeps its fraction, as the average in
    // the first case below shows.
    EXPECT_EQ(answer("record_llm_performance", R"({"request":{"modelId":"gpt","textLen":50,"processTime":899.6}})"),
              "null");
    EXPECT_TRUE(log.has(spdlog::level::info, "[record_llm_performance] model: gpt, text_len: 50, process_time: 900ms"));
    struct Case {
        std::uint32_t length;
        const char* reply;
    };
    // At 99 the one short sample is too few, so the estimate is 0.5 and not 0.8996; at 299 the
    // three samples of length 200 give 900 ms = 0.9 s. At 301 the length rule seen for 460 applies
    // again: 0.7 + 1 / 160 = 0.70625.
    const Case cases[] = {
        {99, R"({"estimatedTime":0.5,"hasSufficientData":false,"interval":"short","samples":1,"avgTimeMs":899.6})"},
        {299, R"({"estimatedTime":0.9,"hasSufficientData":true,"interval":"medium","samples":3,"avgTimeMs":900.0})"},
        // Labelled long, with the long figures, though estimated from the medium band.
        {300, R"({"estimatedTime":0.9,"hasSufficientData":false,"interval":"long","samples":0,"avgTimeMs":0.0})"},
        {301, R"({"estimatedTime":0.70625,"hasSufficientData":false,"interval":"long","samples":0,"avgTimeMs":0.0})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(answer("estimate_llm_time",
                         R"({"request":{"modelId":"gpt","textLen":)" + std::to_string(c.length) + "}}"),
                  c.reply)
            << c.length;
    }
    EXPECT_TRUE(log.has(spdlog::level::info, "[estimate_llm_time] model: gpt, text_len: 301"));
    const auto stats = app.call("get_llm_performance_stats");
    ASSERT_TRUE(stats.ok()) << stats.error();
    EXPECT_EQ(stats->as_object()[0].key, "stats");
    EXPECT_EQ(stats->as_object()[0].value.as_object()[0].key, "gpt");
    EXPECT_TRUE(log.has(spdlog::level::info, R"([get_llm_performance_stats] Stats keys: ["gpt"], count: 1)"));
}

// The bad requests come first, while both trackers are registered, so the empty statistics
// afterwards show that parsing fails ahead of recording.
TEST_F(PerformanceCommandsTest, ArgumentsAndMissingStatesFailBeforeAnythingIsRecorded) {
    struct Case {
        const char* command;
        const char* payload;
        const char* answer;
    };
    const Case cases[] = {
        {"record_performance", "{}",
         "error: invalid args `request` for command `record_performance`: command record_performance missing "
         "required key request"},
        {"record_performance", R"({"request":{"modelId":"m","device":"GPU","audioDuration":1}})",
         "error: invalid args `request` for command `record_performance`: missing field `transcribeTime`"},
        {"record_llm_performance", R"({"request":{"modelId":"m","textLen":-1,"processTime":1}})",
         "error: invalid args `request` for command `record_llm_performance`: invalid value: integer `-1`, expected "
         "u32"},
        {"estimate_llm_time", R"({"request":{"modelId":"m"}})",
         "error: invalid args `request` for command `estimate_llm_time`: missing field `textLen`"},
    };
    for (const Case& c : cases) EXPECT_EQ(answer(c.command, c.payload), c.answer) << c.command;
    EXPECT_TRUE(app.context.performance->tracker.get_all_stats().empty());
    EXPECT_TRUE(app.context.llm_performance->tracker.get_all_stats().empty());

    app.context.performance.reset();
    app.context.llm_performance.reset();
    // The requests are well formed, so the missing state is what fails. Written as arrays, they
    // give the fields by position, such as model, device, audio length and transcribe time for
    // record_performance.
    const Case unregistered[] = {
        {"get_performance_stats", "{}", "error: state not registered: PerformanceState"},
        {"record_performance", R"({"request":["m","GPU",1,1]})", "error: state not registered: PerformanceState"},
        {"estimate_transcribe_time", R"({"request":["m","GPU",1]})", "error: state not registered: PerformanceState"},
        {"get_llm_performance_stats", "{}", "error: state not registered: LlmPerformanceState"},
        {"record_llm_performance", R"({"request":["m",1,1]})", "error: state not registered: LlmPerformanceState"},
        {"estimate_llm_time", R"({"request":["m",1]})", "error: state not registered: LlmPerformanceState"},
    };
    for (const Case& c : unregistered) EXPECT_EQ(answer(c.command, c.payload), c.answer) << c.command;
    // Neither building the trackers nor the refused commands may leave a statistics file behind.
    EXPECT_FALSE(fs::exists(folder_ / "performance_stats.json"));
    EXPECT_FALSE(fs::exists(folder_ / "llm_performance_stats.json"));
}

}  // namespace
