/*
 * Drives the statistics trackers against real files in a per-test folder, mostly by recording
 * samples and comparing the resulting JSON text or the log. A file planted before the tracker is
 * built plays the part of an earlier run, and a second tracker on the same folder shows what
 * reached the disk. Recording both updates the numbers in memory and rewrites the file, so tests
 * that block the write check the two separately. The clock is fixed, which makes the expected
 * lastUpdated a constant.
 */
#include "performance/performance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "performance/llm_performance.h"
#include "src/performance/stats_fixture.h"
#include "support/poison.h"
#include "support/spdlog_capture.h"

namespace {

using performance::GlobalPerformanceTracker;
using performance::TranscribeStats;

class PerformanceTrackerTest : public test_support::StatsFolderTest {
protected:
    // Builds a new tracker on the same folder each time, so a second make() knows just what an
    // earlier tracker wrote to disk.
    GlobalPerformanceTracker make() { return GlobalPerformanceTracker(folder_, fixed_clock()); }
};

TEST_F(PerformanceTrackerTest, WritesThePrettyFileAfterEverySample) {
    auto tracker = make();
    EXPECT_FALSE(exists("performance_stats.json"));
    // The average is total time over total audio, not the mean of the ratios: (0.5 + 0.3) / 2.0 =
    // 0.4, whereas the ratios 0.25 and 0 would average 0.125. A sample without audio still adds
    // its time, which is how the average can exceed the maximum.
    tracker.record("sense", "Auto", 2.0, 0.5);
    tracker.record("sense", "Auto", 0.0, 0.3);  // no audio: rtf 0
    tracker.record("m", "GPU", 4.0, 1.0);
    // The text is compared byte for byte: entries come sorted by key, so m_GPU precedes sense_Auto
    // although it was recorded later, whole doubles keep their ".0", and no line feed ends the
    // file.
    EXPECT_EQ(contents("performance_stats.json"), R"({
  "m_GPU": {
    "samples": 1,
    "avgRtf": 0.25,
    "minRtf": 0.25,
    "maxRtf": 0.25,
    "lastUpdated": 1700000000,
    "totalAudioDuration": 4.0,
    "totalTranscribeTime": 1.0
  },
  "sense_Auto": {
    "samples": 2,
    "avgRtf": 0.4,
    "minRtf": 0.0,
    "maxRtf": 0.25,
    "lastUpdated": 1700000000,
    "totalAudioDuration": 2.0,
    "totalTranscribeTime": 0.8
  }
})");
    // Read back by a new tracker, entry for entry.
    EXPECT_EQ(make().get_all_stats(), tracker.get_all_stats());
}

TEST_F(PerformanceTrackerTest, FirstSampleWithoutAudioAndAStoredLargestMinimum) {
    // The planted entry has an integer avgRtf, an unknown field and the largest finite double as
    // its minimum. The rewrite turns 0 into 0.0, drops "note" and must reproduce the huge minimum
    // digit for digit.
    plant("performance_stats.json", R"( {"old_Auto": {"samples": 0, "avgRtf": 0, "minRtf": 1.7976931348623157e308,
        "maxRtf": 0.0, "lastUpdated": 0, "totalAudioDuration": 0.0, "totalTranscribeTime": 0.0, "note": 1}}
)");
    auto tracker = make();
    // With no audio the ratio is taken as 0 instead of dividing by zero, and that 0 becomes
    // minimum, maximum and average of the new entry.
    tracker.record("z", "Auto", 0.0, 0.7);
    EXPECT_EQ(contents("performance_stats.json"), R"({
  "old_Auto": {
    "samples": 0,
    "avgRtf": 0.0,
    "minRtf": 1.7976931348623157e308,
    "maxRtf": 0.0,
    "lastUpdated": 0,
    "totalAudioDuration": 0.0,
    "totalTranscribeTime": 0.0
  },
  "z_Auto": {
    "samples": 1,
    "avgRtf": 0.0,
    "minRtf": 0.0,
    "maxRtf": 0.0,
    "lastUpdated": 1700000000,
    "totalAudioDuration": 0.0,
    "totalTranscribeTime": 0.7
  }
})");
}

TEST_F(PerformanceTrackerTest, KeysAreModelUnderscoreDeviceAsGiven) {
    auto tracker = make();
    // Both pairs join to the key a_b_c, so they share one entry. The ratios are 1 / 1 and 3 / 1,
    // and the average is 4 / 2 = 2.
    tracker.record("a_b", "c", 1.0, 1.0);
    tracker.record("a", "b_c", 1.0, 3.0);
    const auto entry = tracker.get_model_stats("a", "b_c");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->samples, 2u);
    EXPECT_DOUBLE_EQ(entry->avg_rtf, 2.0);
    EXPECT_DOUBLE_EQ(entry->min_rtf, 1.0);
    EXPECT_DOUBLE_EQ(entry->max_rtf, 3.0);
    EXPECT_EQ(tracker.get_all_stats().size(), 1u);
    // Keys are compared with case, so another spelling of the device finds nothing.
    EXPECT_FALSE(tracker.get_model_stats("a", "B_c"));
}

TEST_F(PerformanceTrackerTest, EstimatesFromTheDefaultFactorUntilThreeSamples) {
    auto tracker = make();
    struct Case {
        const char* device;
        int samples;  // each at rtf 0.1
        double expected;
    };
    // For 10 seconds of audio the defaults are 0.4 * 10 = 4 for exactly "GPU" and 2.5 * 10 = 25
    // for the other devices here, lower-case "gpu" included. Two samples still leave the default
    // in force; from the third on the measured 0.1 gives 1.
    const Case cases[] = {
        {"GPU", 0, 4.0}, {"Auto", 0, 25.0}, {"gpu", 0, 25.0}, {"GPU", 2, 4.0}, {"GPU", 3, 1.0}, {"Auto", 3, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " " + std::to_string(c.samples));
        // The count in the model name, together with the device, gives each case its own key, so
        // one tracker can serve all cases without their samples mixing.
        const std::string model = "m" + std::to_string(c.samples);
        for (int i = 0; i < c.samples; ++i) tracker.record(model, c.device, 2.0, 0.2);
        // Sums of 0.2 are not exact in binary, hence a tolerance instead of equality.
        EXPECT_NEAR(tracker.estimate_time(model, c.device, 10.0), c.expected, 1e-12);
    }
}

TEST_F(PerformanceTrackerTest, StampsZeroForAClockBefore1970) {
    // Five seconds before the epoch must be stored as 0, not as a negative or wrapped-around
    // number.
    GlobalPerformanceTracker tracker(folder_, fixed_clock(-5));
    tracker.record("m", "Auto", 1.0, 1.0);
    EXPECT_EQ(tracker.get_model_stats("m", "Auto")->last_updated, 0u);
}

TEST_F(PerformanceTrackerTest, PoisonedLockSkipsAndAnswersDefaults) {
    auto tracker = make();
    // Three samples make the measured ratio count, so the estimate would be 0.1 * 10 = 1 here. The
    // 4.0 expected below therefore proves that the default is used once the lock is poisoned.
    tracker.record("m", "GPU", 1.0, 0.1);
    tracker.record("m", "GPU", 1.0, 0.1);
    tracker.record("m", "GPU", 1.0, 0.1);
    const std::string written = contents("performance_stats.json");
    test_support::poison(tracker.mutex());
    // This sample is dropped: it neither throws nor reaches the file, whose text is compared with
    // the earlier copy at the end.
    tracker.record("m", "GPU", 1.0, 5.0);
    EXPECT_DOUBLE_EQ(tracker.estimate_time("m", "GPU", 10.0), 4.0);
    EXPECT_DOUBLE_EQ(tracker.estimate_time("m", "Auto", 10.0), 25.0);
    EXPECT_FALSE(tracker.get_model_stats("m", "GPU"));
    EXPECT_TRUE(tracker.get_all_stats().empty());
    EXPECT_EQ(contents("performance_stats.json"), written);
}

// File reading and the setting aside of an unreadable file, for both trackers'
// shared file code (through this one).
TEST_F(PerformanceTrackerTest, UnreadableFilesStartEmptyAndAreSetAsideOnce) {
    // All fields but totalTranscribeTime, so that each case can add, omit, repeat or mistype the
    // last one.
    const std::string entry = R"("samples": 1, "avgRtf": 1, "minRtf": 1, "maxRtf": 1, "lastUpdated": 1,
        "totalAudioDuration": 1)";
    struct Case {
        const char* label;
        std::string text;
        bool kept;
    };
    const Case cases[] = {
        {"whole", "\t{\"k_Auto\": {" + entry + ", \"totalTranscribeTime\": 1}}\r\n", true},
        {"missing field", "{\"k_Auto\": {" + entry + "}}", false},
        {"repeated field", "{\"k_Auto\": {" + entry + ", \"totalTranscribeTime\": 1, \"samples\": 2}}", false},
        {"wrong type", "{\"k_Auto\": {" + entry + ", \"totalTranscribeTime\": \"1\"}}", false},
        {"second value", "{} {}", false},
        {"not an object", "[]", false},
        {"not UTF-8", "{\"k\xff\": {" + entry + ", \"totalTranscribeTime\": 1}}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The cases share one folder, so the file set aside by the previous case has to go before
        // its absence can mean anything.
        std::filesystem::remove_all(folder_ / "performance_stats.json.bad");
        plant("performance_stats.json", c.text);
        test_support::CapturedLogger log;
        auto tracker = make();
        EXPECT_EQ(tracker.get_all_stats().size(), c.kept ? 1u : 0u);
        EXPECT_EQ(contents("performance_stats.json"), c.text);  // reading never writes
        // The first write, not the load, sets an unreadable file aside; up to here the planted
        // text is still in place.
        tracker.record("n", "Auto", 1.0, 1.0);
        EXPECT_EQ(exists("performance_stats.json.bad"), !c.kept);
        if (!c.kept) {
            EXPECT_EQ(contents("performance_stats.json.bad"), c.text);
            EXPECT_TRUE(log.has(spdlog::level::warn, "[Performance] Unreadable statistics file " +
                                                         (folder_ / "performance_stats.json").string() + " moved to " +
                                                         (folder_ / "performance_stats.json.bad").string()));
        }
        // A readable file keeps k_Auto beside the new n_Auto, which makes two entries; otherwise
        // n_Auto stands alone.
        EXPECT_EQ(make().get_all_stats().size(), c.kept ? 2u : 1u);
        // Set aside once: later rewrites replace the new file.
        tracker.record("n", "Auto", 1.0, 1.0);
        if (!c.kept) {
            EXPECT_EQ(contents("performance_stats.json.bad"), c.text);
        }
        EXPECT_EQ(make().get_model_stats("n", "Auto")->samples, 2u);
    }
}

TEST_F(PerformanceTrackerTest, AMissingFileIsNoError) {
    auto tracker = make();
    EXPECT_TRUE(tracker.get_all_stats().empty());
    tracker.record("n", "Auto", 1.0, 1.0);
    EXPECT_FALSE(exists("performance_stats.json.bad"));
}

TEST_F(PerformanceTrackerTest, AnUnreadableFileThatCannotBeMovedIsKept) {
    plant("performance_stats.json", "{broken");
    // A directory with something in it occupies the target name, so the file cannot be renamed
    // onto it.
    std::filesystem::create_directories(folder_ / "performance_stats.json.bad" / "full");
    auto tracker = make();
    // Captured from here on, so the line count below covers this one sample and not the loading.
    test_support::CapturedLogger log;
    tracker.record("n", "Auto", 1.0, 1.0);
    EXPECT_EQ(contents("performance_stats.json"), "{broken");
    // The sample counts in memory even though the write was given up to preserve the old file.
    EXPECT_EQ(tracker.get_model_stats("n", "Auto")->samples, 1u);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0].first, spdlog::level::warn);
    EXPECT_NE(log.lines()[0].second.find("could not be moved"), std::string::npos) << log.lines()[0].second;

    // Once the way is clear the next sample sets it aside and writes.
    std::filesystem::remove_all(folder_ / "performance_stats.json.bad");
    tracker.record("n", "Auto", 1.0, 1.0);
    EXPECT_EQ(contents("performance_stats.json.bad"), "{broken");
    // Two samples on disk show that the one held back in memory was written along with the second.
    EXPECT_EQ(make().get_model_stats("n", "Auto")->samples, 2u);
}

TEST_F(PerformanceTrackerTest, AFolderThatCannotBeWrittenKeepsTheStatisticsInMemory) {
    const path blocked = folder_ / "file";
    plant("file", "x");
    // The parent of the folder is a regular file, so the folder cannot be created and writing must
    // fail without an exception.
    GlobalPerformanceTracker tracker(blocked / "sub", fixed_clock());
    tracker.record("n", "Auto", 1.0, 2.0);
    EXPECT_DOUBLE_EQ(tracker.get_model_stats("n", "Auto")->avg_rtf, 2.0);
    EXPECT_EQ(contents("file"), "x");
}

// Without a folder (no temporary folder at start-up) both trackers work in
// memory and write nothing, not even into the working folder.
TEST_F(PerformanceTrackerTest, NoFolderKeepsBothTrackersInMemory) {
    const path previous = std::filesystem::current_path();
    // The working folder is the empty test folder while the trackers are built and used, so a file
    // written to a relative path would show up in the final check. It is process-wide state and is
    // put back before the assertions.
    std::filesystem::current_path(folder_);
    GlobalPerformanceTracker speech({}, fixed_clock());
    performance::GlobalLlmPerformanceTracker llm({}, fixed_clock());
    speech.record("n", "Auto", 1.0, 2.0);
    llm.record("m", 100, 500.0);
    std::filesystem::current_path(previous);
    EXPECT_EQ(speech.get_model_stats("n", "Auto")->samples, 1u);
    EXPECT_EQ(llm.get_all_stats().size(), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(folder_));
}

TEST_F(PerformanceTrackerTest, LogsEachSample) {
    auto tracker = make();
    test_support::CapturedLogger log;
    // 1.0 / 3.0 is logged with three decimals, the audio total with one.
    tracker.record("m", "GPU", 3.0, 1.0);
    EXPECT_TRUE(log.has(spdlog::level::info,
                        "[Performance] m GPU: rtf=0.333, avg=0.333, samples=1, total_audio=3.0s"));
}

}  // namespace
