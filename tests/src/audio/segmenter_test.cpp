/*
 * Plays scripted voice verdicts through the smoothing detector, the frame handler and the
 * segmenter, and checks which recognition tasks come out, in which block and with which numbers.
 * SegmentedLoop does what a capture loop does for one block: gate it, give the newly kept samples
 * to the segmenter, record the step's tasks and sensitivity changes, then apply the step to the
 * queue, the detector and the sample buffer. Blocks made by frames() hold their own number as
 * sample value, so a task's first and last sample tell which blocks it spans.
 */
#include "audio/segmenter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/frame_handler.h"
#include "audio/frame_resampler.h"
#include "support/scripted_detector.h"
#include "support/spdlog_capture.h"

namespace {

using audio::capture::RecognitionKind;
using audio::capture::RecognitionTask;
using audio::capture::Segmenter;
using audio::vad::VadSensitivity;

// A block lasts 32 ms at 16 kHz, so 500 blocks make 16 s; the block numbers expected in the tests
// follow from this.
constexpr std::size_t kBlock = 512;

// A flat copy of what the tests compare, taken because the task itself is moved on into
// apply_step. The frame is the number of the block that produced the task.
struct SeenTask {
    int frame;
    RecognitionKind kind;
    std::uint32_t index;
    std::uint32_t version;
    std::size_t samples;
    std::uint64_t start_ms;
    std::uint64_t end_ms;
    float first_sample;
    float last_sample;
};

// The frame handler of segmented recognition over a smoothing detector whose
// raw verdicts come from a script: gate, segmenter, queue and detector.
struct SegmentedLoop {
    // Past the end of the script the detector goes on answering with fill, so a test that wants
    // endless speech passes an empty script and 'v'.
    explicit SegmentedLoop(std::string script, char fill = '.') {
        auto smoothed = std::make_unique<audio::vad::SmoothedVad>(
            std::make_unique<test_support::ScriptedDetector>(std::move(script), fill));
        // The raw pointer is taken before ownership moves into the shared detector; it stays valid
        // as long as that detector does and lets a test read the sensitivity directly.
        this->smoothed = smoothed.get();
        detector = std::make_shared<locks::Mutex<std::unique_ptr<audio::vad::VoiceActivityDetector>>>(
            std::move(smoothed));
    }

    // One 16 kHz block.
    void block(std::span<const float> samples) {
        auto gated = audio::capture::handle_frame(samples, true, detector, processed);
        ASSERT_TRUE(gated.ok());
        // Only the tail added by this block goes to the segmenter. At an onset that tail is longer
        // than one block, because the pre-roll arrives with it.
        Segmenter::Step step =
            segmenter.on_frame(gated->speech, std::span<const float>(processed).last(gated->appended));
        for (const RecognitionTask& task : step.tasks) {
            // front() and back() need a task with at least one sample, so an empty task must not
            // reach this line.
            tasks.push_back({frame, task.kind, task.segment_index, task.version, task.samples.size(), task.start_ms,
                             task.end_ms, task.samples.front(), task.samples.back()});
            EXPECT_EQ(task.generation, segmenter.generation());
        }
        for (VadSensitivity change : step.sensitivity_changes) changes.emplace_back(frame, change);
        // The step is moved from here, so its tasks and changes have to be recorded above. A
        // failed ASSERT leaves only block(), before the frame number advances, and frames()
        // carries on.
        ASSERT_TRUE(audio::capture::apply_step(std::move(step), queue, detector, processed).ok());
        ++frame;
    }

    // Blocks whose samples all hold the block's number.
    void frames(int count) {
        // The frame number is read anew on each pass, since block() increments it.
        for (int i = 0; i < count; ++i) block(std::vector<float>(kBlock, static_cast<float>(frame)));
    }

    std::vector<SeenTask> of_kind(RecognitionKind kind) const {
        std::vector<SeenTask> found;
        for (const SeenTask& task : tasks) {
            if (task.kind == kind) found.push_back(task);
        }
        return found;
    }

    audio::vad::SmoothedVad* smoothed = nullptr;
    audio::vad::SharedDetector detector;
    std::vector<float> processed;
    Segmenter segmenter;
    audio::capture::PendingTaskQueue queue;
    std::vector<SeenTask> tasks;
    std::vector<std::pair<int, VadSensitivity>> changes;
    int frame = 0;
};

// The cut falls in block 468 because 468 blocks are 239616 samples, just short of the 240000 in 15
// s, and 469 are 240128. That same block also crosses the 60th partial threshold, so the partial
// takes version 60 and the final 61.
TEST(Segmenter, SixteenSecondsOfSpeechAreCutAtFifteen) {
    SegmentedLoop loop(std::string(500, 'v'));
    loop.frames(500);  // 16 s, then a pause
    // Frame 0 is the onset's first frame; frame 1 starts speech with both.
    const auto partials = loop.of_kind(RecognitionKind::Partial);
    const auto finals = loop.of_kind(RecognitionKind::Final);
    ASSERT_EQ(finals.size(), 1u);
    const SeenTask& cut = finals[0];
    EXPECT_EQ(cut.frame, 468);
    EXPECT_EQ(cut.index, 0u);
    EXPECT_EQ(cut.version, 61u);
    EXPECT_EQ(cut.samples, 240128u);  // the first block at 15 s or more
    EXPECT_EQ(cut.start_ms, 0u);
    EXPECT_EQ(cut.end_ms, 15008u);

    // One partial per 4000 speech samples, each in the block that crosses it.
    ASSERT_EQ(partials.size(), 63u);
    std::uint64_t threshold = 4000;
    for (std::size_t i = 0; i < 60; ++i, threshold += 4000) {
        EXPECT_EQ(partials[i].index, 0u);
        EXPECT_EQ(partials[i].version, i + 1);
        EXPECT_GE(partials[i].samples, threshold);
        EXPECT_LT(partials[i].samples, threshold + kBlock);
        EXPECT_EQ(partials[i].end_ms, partials[i].samples / 16);
    }
    // Blocks 469 to 499 give segment 1 its first 31 blocks, 15872 samples, which cross 4000, 8000
    // and 12000. Versions run on across the cut, so these partials are 62 to 64.
    for (std::size_t i = 60; i < 63; ++i) {
        EXPECT_EQ(partials[i].index, 1u);
        EXPECT_EQ(partials[i].version, i + 2);
        EXPECT_EQ(partials[i].start_ms, 15008u);
    }

    // High from the block that brings the segment to 10 s, Normal at the cut.
    ASSERT_EQ(loop.changes.size(), 2u);
    // 312 blocks hold 159744 samples and 313 hold 160256, so block 312 is the first to reach the
    // 160000 of 10 s.
    EXPECT_EQ(loop.changes[0], std::make_pair(312, VadSensitivity::High));
    EXPECT_EQ(loop.changes[1], std::make_pair(468, VadSensitivity::Normal));
    EXPECT_EQ(loop.smoothed->sensitivity(), VadSensitivity::Normal);

    // The rest ends at the pause: segment 1 with its Normal hangover.
    loop.frames(11);
    // Ten silent blocks still count as speech and the eleventh ends it. 41 blocks are 20992
    // samples, or 1312 ms, which added to 15008 gives 16320.
    const auto rest = loop.of_kind(RecognitionKind::Final);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[1].index, 1u);
    EXPECT_EQ(rest[1].version, 67u);  // after two more partials in the hangover
    EXPECT_EQ(rest[1].samples, (31u + 10u) * kBlock);
    EXPECT_EQ(rest[1].start_ms, 15008u);
    EXPECT_EQ(rest[1].end_ms, 16320u);
    EXPECT_EQ(loop.segmenter.segment_index(), 2u);
    EXPECT_TRUE(loop.processed.empty());
}

TEST(Segmenter, TwoSecondsThenSilenceCarryPreRollAndHangover) {
    // 20 silent frames, 62 voiced (1.98 s), a pause, then speech again.
    SegmentedLoop loop(std::string(20, '.') + std::string(62, 'v') + std::string(18, '.') + std::string(32, 'v'));
    loop.frames(93);
    auto finals = loop.of_kind(RecognitionKind::Final);
    ASSERT_EQ(finals.size(), 1u);
    const SeenTask& first = finals[0];
    EXPECT_EQ(first.frame, 92);  // the eleventh silent frame
    EXPECT_EQ(first.index, 0u);
    // Pre-roll: frames 13 to 19 and the two onset frames; 60 more voiced;
    // 10 frames of hangover.
    EXPECT_EQ(first.samples, 79u * kBlock);
    EXPECT_EQ(first.first_sample, 13.0f);
    EXPECT_EQ(first.last_sample, 91.0f);
    EXPECT_EQ(first.start_ms, 0u);
    EXPECT_EQ(first.end_ms, 2528u);
    EXPECT_TRUE(loop.processed.empty());
    EXPECT_FALSE(loop.segmenter.in_speech_segment());

    // Blocks 93 to 142: speech resumes at 100, its last voiced block is 131, the hangover runs to
    // 141 and block 142 closes the segment. One block fewer would leave the second final out.
    loop.frames(50);
    finals = loop.of_kind(RecognitionKind::Final);
    ASSERT_EQ(finals.size(), 2u);
    EXPECT_EQ(finals[1].index, 1u);
    EXPECT_EQ(finals[1].start_ms, 2528u);
    EXPECT_EQ(finals[1].first_sample, 93.0f);  // the pre-roll after the pause
    EXPECT_TRUE(loop.changes.empty());         // never near the soft limit
}

// Nine blocks arrive at once at the onset: seven of pre-roll and two voiced. Their 4608 samples
// already pass the 4000 needed for a partial, so the first task appears in the onset block itself.
TEST(Segmenter, A48kHzStartCarriesNineBlocksAndAPartial) {
    SegmentedLoop loop(std::string(10, '.'), 'v');
    auto resampler = audio::capture::FrameResampler::create(48000);
    ASSERT_TRUE(resampler.ok());
    std::vector<float> callback(480, 0.1f);
    // The bound on frames ends the loop if no task is ever produced.
    while (loop.tasks.empty() && loop.frame < 40) {
        ASSERT_TRUE(resampler->push(callback, [&](std::span<const float> block) { loop.block(block); }).ok());
    }
    ASSERT_EQ(loop.tasks.size(), 1u);
    const SeenTask& partial = loop.tasks[0];
    EXPECT_EQ(partial.frame, 11);  // the onset block
    EXPECT_EQ(partial.kind, RecognitionKind::Partial);
    EXPECT_EQ(partial.samples, 9 * kBlock);
    EXPECT_EQ(partial.version, 1u);
    EXPECT_EQ(partial.start_ms, 0u);
    EXPECT_EQ(partial.end_ms, 288u);
    EXPECT_EQ(loop.queue.size(), 1u);
}

TEST(Segmenter, StopQueuesTheOpenSegmentWithItsIndex) {
    SegmentedLoop loop("", 'v');
    loop.frames(20);
    const std::uint32_t version = loop.segmenter.version();
    auto final = loop.segmenter.stop();
    ASSERT_TRUE(final.has_value());
    EXPECT_EQ(final->kind, RecognitionKind::Final);
    EXPECT_EQ(final->segment_index, 0u);
    EXPECT_EQ(final->version, version + 1);
    EXPECT_EQ(final->samples.size(), 20u * kBlock);  // the onset brings frame 0 along
    // Unlike a final made by a pause or a cut, the one from stop() leaves the segment index where
    // it was.
    EXPECT_EQ(loop.segmenter.segment_index(), 0u);
    EXPECT_EQ(loop.segmenter.segment_samples(), 0u);
    EXPECT_FALSE(loop.segmenter.stop().has_value());  // nothing left
}

TEST(Segmenter, SoftLimitIsLiftedOnceWithItsReason) {
    SegmentedLoop loop("", 'v');
    loop.frames(320);  // past 10 s
    ASSERT_TRUE(loop.segmenter.soft_limit_active());
    test_support::CapturedLogger log("audio::capture");
    EXPECT_EQ(loop.segmenter.lift_soft_limit("Stop"), VadSensitivity::Normal);
    EXPECT_TRUE(log.has(spdlog::level::info, "[Streaming] Stop: VAD sensitivity restored to Normal"));
    EXPECT_FALSE(loop.segmenter.lift_soft_limit("Stop").has_value());
}

// reset() touches the segmenter only; the detector is still in speech, so the first block
// afterwards counts at once without a new onset. Eight blocks are 4096 samples, the fewest that
// reach the first partial at 4000.
TEST(Segmenter, ResetStartsANewRecording) {
    SegmentedLoop loop("", 'v');
    loop.frames(320);
    const std::uint64_t generation = loop.segmenter.generation();
    loop.segmenter.reset();
    EXPECT_EQ(loop.segmenter.generation(), generation + 1);
    EXPECT_EQ(loop.segmenter.version(), 0u);
    EXPECT_EQ(loop.segmenter.segment_index(), 0u);
    EXPECT_EQ(loop.segmenter.total_samples(), 0u);
    EXPECT_EQ(loop.segmenter.segment_samples(), 0u);
    EXPECT_FALSE(loop.segmenter.soft_limit_active());
    EXPECT_FALSE(loop.segmenter.in_speech_segment());

    // The next speech is the new recording's segment 0, from 0 ms.
    loop.tasks.clear();
    loop.frames(8);
    ASSERT_FALSE(loop.tasks.empty());
    EXPECT_EQ(loop.tasks[0].index, 0u);
    EXPECT_EQ(loop.tasks[0].version, 1u);
    EXPECT_EQ(loop.tasks[0].start_ms, 0u);
}

// 16 samples make a millisecond and the remainder is dropped: 15 samples give 0, 16 give 1.
TEST(Segmenter, MillisecondsAreTruncated) {
    struct Case {
        std::uint64_t samples;
        std::uint64_t ms;
    };
    const Case cases[] = {{0, 0}, {15, 0}, {16, 1}, {8000, 500}, {40448, 2528}, {240128, 15008}};
    for (const Case& c : cases) EXPECT_EQ(audio::capture::samples_to_ms(c.samples), c.ms) << c.samples;
}

}  // namespace
