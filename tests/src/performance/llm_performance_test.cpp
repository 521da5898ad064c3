/*
 * Checks how response times are learned per model, turned into estimates and kept in a JSON file.
 * Texts up to 300 characters feed a smoothed time in a short or medium band, while longer ones
 * feed a smoothed speed beyond a base of 700 ms. Both use the same blend, 0.8 of the old value
 * plus 0.2 of the new sample. An estimate uses a band's learned time only from three samples on
 * and a fixed default before that. Trackers built on the same folder share the file, so a second
 * one shows what the first has saved.
 */
#include "performance/llm_performance.h"

#include <gtest/gtest.h>

#include <string>

#include "src/performance/stats_fixture.h"
#include "support/poison.h"
#include "support/spdlog_capture.h"

namespace {

using performance::GlobalLlmPerformanceTracker;
using performance::IntervalStats;
using performance::LlmStats;

class LlmPerformanceTrackerTest : public test_support::StatsFolderTest {
protected:
    // Calling this again in one test gives a tracker that starts from the file the earlier one
    // wrote.
    GlobalLlmPerformanceTracker make() { return GlobalLlmPerformanceTracker(folder_, fixed_clock()); }
};

// The values follow from the samples: the short average is 0.8 × 1200 + 0.2 × 800 = 1120, and the
// long speed 0.8 × 160 + 0.2 × 100 = 148. longAvgSpeed is 100 because the first measured speed
// replaces the default 160 instead of being blended with it.
TEST_F(LlmPerformanceTrackerTest, WritesThePrettyFileAfterEverySample) {
    auto tracker = make();
    tracker.record("gpt", 50, 1200);
    tracker.record("gpt", 60, 800);
    tracker.record("gpt", 500, 2700);  // (500 − 300) / 2.0 s = 100 chars/s
    tracker.record("quick", 400, 700);  // too quick for a speed: only stamped
    EXPECT_EQ(contents("llm_performance_stats.json"), R"({
  "gpt": {
    "short": {
      "samples": 2,
      "avgTimeMs": 1120.0,
      "minTimeMs": 800.0,
      "maxTimeMs": 1200.0
    },
    "medium": {
      "samples": 0,
      "avgTimeMs": 0.0,
      "minTimeMs": 0.0,
      "maxTimeMs": 0.0
    },
    "long": {
      "samples": 0,
      "avgTimeMs": 0.0,
      "minTimeMs": 0.0,
      "maxTimeMs": 0.0
    },
    "longCharsPerSec": 148.0,
    "longSamples": 1,
    "longAvgSpeed": 100.0,
    "lastUpdated": 1700000000
  },
  "quick": {
    "short": {
      "samples": 0,
      "avgTimeMs": 0.0,
      "minTimeMs": 0.0,
      "maxTimeMs": 0.0
    },
    "medium": {
      "samples": 0,
      "avgTimeMs": 0.0,
      "minTimeMs": 0.0,
      "maxTimeMs": 0.0
    },
    "long": {
      "samples": 0,
      "avgTimeMs": 0.0,
      "minTimeMs": 0.0,
      "maxTimeMs": 0.0
    },
    "longCharsPerSec": 160.0,
    "longSamples": 0,
    "longAvgSpeed": 160.0,
    "lastUpdated": 1700000000
  }
})");
    // Reading the file back must lose nothing, so a fresh tracker has to equal the one still in
    // memory.
    EXPECT_EQ(make().get_all_stats(), tracker.get_all_stats());
}

TEST_F(LlmPerformanceTrackerTest, LengthBandsWhenRecordingAndEstimating) {
    struct Case {
        std::uint32_t length;
        IntervalStats LlmStats::*band;  // null: long
        double estimate;                 // after three samples of 900 ms
    };
    // The limits are 100 and 300, with both belonging to the medium band. For 301 the speed goes
    // from 160 to 129, 104.2 and 84.36, which makes the estimate about 711.9 ms.
    const Case cases[] = {
        {99, &LlmStats::short_interval, 900},
        {100, &LlmStats::medium_interval, 900},
        {300, &LlmStats::medium_interval, 900},
        // 1 char in 0.2 s beyond the base: three blends of 0.8 × speed + 0.2 × 5 from 160.
        {301, nullptr, 700 + 1 / (0.8 * (0.8 * (0.8 * 160 + 1) + 1) + 1) * 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // A folder for each length keeps the samples of one case out of the next.
        auto tracker = GlobalLlmPerformanceTracker(folder_ / std::to_string(c.length), fixed_clock());
        for (int i = 0; i < 3; ++i) tracker.record("m", c.length, 900);
        const LlmStats entry = *tracker.get_model_stats("m");
        for (auto band : {&LlmStats::short_interval, &LlmStats::medium_interval, &LlmStats::long_interval}) {
            // For the long case band is null, so even long_interval must stay at 0: long texts are
            // counted in long_samples instead.
            EXPECT_EQ((entry.*band).samples, band == c.band ? 3u : 0u);
        }
        EXPECT_EQ(entry.long_samples, c.band == nullptr ? 3u : 0u);
        EXPECT_NEAR(tracker.estimate_time_ms("m", c.length), c.estimate, 1e-9);
    }
}

TEST_F(LlmPerformanceTrackerTest, ShortAndMediumBandsSmoothTheirTimes) {
    auto tracker = make();
    struct Step {
        double time;
        IntervalStats after;
    };
    // The averages run 1200, then 0.8 × 1200 + 0.2 × 800 = 1120, then 0.8 × 1120 = 896, then 0.8 ×
    // 896 + 0.2 × 500 = 816.8.
    const Step steps[] = {
        {1200, {1, 1200, 1200, 1200}},
        {800, {2, 1120, 800, 1200}},
        {0, {3, 896, 0, 1200}},
        {500, {4, 816.8, 500, 1200}},  // 0 counts as no minimum yet
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.time);
        tracker.record("m", 150, step.time);
        const IntervalStats band = tracker.get_model_stats("m")->medium_interval;
        EXPECT_EQ(band.samples, step.after.samples);
        EXPECT_NEAR(band.avg_time_ms, step.after.avg_time_ms, 1e-9);
        EXPECT_EQ(band.min_time_ms, step.after.min_time_ms);
        EXPECT_EQ(band.max_time_ms, step.after.max_time_ms);
    }
}

// Two samples of 100 ms are not enough, so the short band still answers 500. Long texts need no
// samples: 460 characters take 700 ms plus 160 characters at 160 per second, or 1700 ms.
TEST_F(LlmPerformanceTrackerTest, EstimatesWithoutEnoughData) {
    auto tracker = make();
    tracker.record("m", 50, 100);
    tracker.record("m", 50, 100);
    struct Case {
        const char* model;
        std::uint32_t length;
        double expected;
    };
    const Case cases[] = {
        {"m", 50, 500}, {"m", 250, 700}, {"m", 460, 1700}, {"none", 50, 500}, {"none", 460, 1700}, {"none", 300, 700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.length));
        EXPECT_DOUBLE_EQ(tracker.estimate_time_ms(c.model, c.length), c.expected);
    }
}

TEST_F(LlmPerformanceTrackerTest, AQuickLongTextIsSkippedWithAWarning) {
    auto tracker = make();
    test_support::CapturedLogger log;
    // Exactly the base time leaves nothing to divide by, so the speed stays as it was, but the
    // entry is still stamped and saved.
    tracker.record("m", 500, 700);
    const LlmStats entry = *tracker.get_model_stats("m");
    EXPECT_EQ(entry.long_samples, 0u);
    EXPECT_EQ(entry.long_chars_per_sec, 160.0);
    EXPECT_EQ(entry.last_updated, kNow);
    EXPECT_TRUE(exists("llm_performance_stats.json"));
    EXPECT_TRUE(log.has(spdlog::level::warn, "[LLM Performance] m >300 chars: time=700ms < base 700ms, skipping speed update"));

    tracker.record("m", 500, 2700);
    EXPECT_TRUE(log.has(spdlog::level::info, "[LLM Performance] m >300 chars: len=500, time=2700ms, measured=100 "
                                             "chars/s, ewma=148 chars/s, samples=1"));
    // The log shows whole milliseconds cut off, not rounded, so 99.9 appears as 99.
    tracker.record("m", 50, 99.9);
    EXPECT_TRUE(log.has(spdlog::level::info, "[LLM Performance] m <100 chars: len=50, time=99ms, avg=99ms, samples=1"));
    // A negative time is recorded as 0 and still counts as a sample.
    tracker.record("m", 200, -5);
    EXPECT_TRUE(log.has(spdlog::level::info, "[LLM Performance] m 100-300 chars: len=200, time=0ms, avg=0ms, samples=1"));
}

TEST_F(LlmPerformanceTrackerTest, MissingSpeedFieldsTakeTheirDefaults) {
    // A band may be written as an object or as a plain array of its four values, and whole numbers
    // are accepted for times.
    plant("llm_performance_stats.json", R"({"m": {"short": {"samples": 3, "avgTimeMs": 420, "minTimeMs": 1,
        "maxTimeMs": 2}, "medium": [0, 0, 0, 0], "long": {"samples": 0, "avgTimeMs": 0, "minTimeMs": 0,
        "maxTimeMs": 0}, "lastUpdated": 7}})");
    auto tracker = make();
    const auto entry = tracker.get_model_stats("m");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->long_chars_per_sec, 160.0);
    EXPECT_EQ(entry->long_samples, 0u);
    EXPECT_EQ(entry->long_avg_speed, 160.0);
    EXPECT_EQ(entry->last_updated, 7u);
    EXPECT_DOUBLE_EQ(tracker.estimate_time_ms("m", 10), 420);
}

// One incomplete entry makes the whole file unreadable, and the tracker starts empty. The old text
// is kept under .bad, so the new file holds just "n".
TEST_F(LlmPerformanceTrackerTest, AnEntryWithoutLastUpdatedSetsTheFileAside) {
    const std::string text = R"({"m": {"short": [0, 0, 0, 0], "medium": [0, 0, 0, 0], "long": [0, 0, 0, 0]}})";
    plant("llm_performance_stats.json", text);
    auto tracker = make();
    EXPECT_TRUE(tracker.get_all_stats().empty());
    // Capturing starts after the tracker has loaded, so the warning seen below comes from record.
    // The file is moved aside when there is something to save, not when it is read.
    test_support::CapturedLogger log;
    tracker.record("n", 10, 10);
    EXPECT_EQ(contents("llm_performance_stats.json.bad"), text);
    EXPECT_EQ(make().get_all_stats().size(), 1u);
    EXPECT_TRUE(log.has(spdlog::level::warn, "[LLM Performance] Unreadable statistics file " +
                                                 (folder_ / "llm_performance_stats.json").string() + " moved to " +
                                                 (folder_ / "llm_performance_stats.json.bad").string()));
}

TEST_F(LlmPerformanceTrackerTest, PoisonedLockSkipsAndAnswersTheFixedDefaults) {
    auto tracker = make();
    // Three samples would normally give an estimate of 100 ms, so the 500 below shows that the
    // learned data is not used.
    for (int i = 0; i < 3; ++i) tracker.record("m", 50, 100);
    const std::string written = contents("llm_performance_stats.json");
    test_support::poison(tracker.mutex());
    tracker.record("m", 50, 900);
    EXPECT_EQ(tracker.estimate_time_ms("m", 50), 500);
    EXPECT_EQ(tracker.estimate_time_ms("m", 200), 700);
    // The default speed still applies without the lock: 700 ms plus 320 characters at 160 per
    // second is 2700 ms.
    EXPECT_EQ(tracker.estimate_time_ms("m", 620), 2700);
    EXPECT_FALSE(tracker.get_model_stats("m"));
    EXPECT_TRUE(tracker.get_all_stats().empty());
    EXPECT_EQ(contents("llm_performance_stats.json"), written);
}

}  // namespace
