#include "audio/vad.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/scripted_detector.h"
#include "support/spdlog_capture.h"

namespace {

using audio::vad::SmoothedVad;
using audio::vad::VadFrame;
using audio::vad::VadSensitivity;
using test_support::CapturedLogger;
using test_support::ScriptedDetector;

struct Smoothed {
    explicit Smoothed(std::string script) {
        auto owned = std::make_unique<ScriptedDetector>(std::move(script));
        inner = owned.get();
        vad = std::make_unique<SmoothedVad>(std::move(owned));
    }

    // Frame n holds the single sample n, so a speech run shows which frames
    // it carries.
    VadFrame push(float n) {
        frame = {n};
        auto verdict = vad->push_frame(frame);
        EXPECT_TRUE(verdict.ok()) << verdict.error();
        return verdict.ok() ? *verdict : VadFrame{};
    }

    // The verdicts of frames first..first+count-1: 'S' speech, '.' none.
    std::string run(int first, int count) {
        std::string out;
        for (int n = first; n < first + count; ++n) out += push(static_cast<float>(n)).is_speech ? 'S' : '.';
        return out;
    }

    ScriptedDetector* inner = nullptr;
    std::unique_ptr<SmoothedVad> vad;
    std::vector<float> frame;
};

std::vector<float> carried(const VadFrame& frame) { return {frame.samples.begin(), frame.samples.end()}; }

TEST(SmoothedVad, SpeechStartsOnTheSecondVoicedFrameInARow) {
    struct Case {
        const char* script;
        const char* verdicts;
    };
    const Case cases[] = {
        {".vv", "..S"},
        {"v.v.", "...."},        // the onset counter restarts after silence
        {".v.vv", "....S"},
        {"vv", ".S"},
    };
    for (const auto& c : cases) {
        Smoothed smoothed(c.script);
        EXPECT_EQ(smoothed.run(0, static_cast<int>(std::string(c.script).size())), c.verdicts) << c.script;
    }
}

TEST(SmoothedVad, OnsetCarriesTheRingOldestFirst) {
    {
        Smoothed smoothed(".vv");
        smoothed.push(0);
        smoothed.push(1);
        const VadFrame onset = smoothed.push(2);
        ASSERT_TRUE(onset.is_speech);
        EXPECT_EQ(carried(onset), (std::vector<float>{0, 1, 2}));
    }
    {
        // After 20 frames of history the ring holds the pre-roll (8), the
        // first voiced frame and the current one.
        Smoothed smoothed(std::string(20, '.') + "vv");
        EXPECT_EQ(smoothed.run(0, 21), std::string(21, '.'));
        const VadFrame onset = smoothed.push(21);
        ASSERT_TRUE(onset.is_speech);
        EXPECT_EQ(carried(onset), (std::vector<float>{13, 14, 15, 16, 17, 18, 19, 20, 21}));
    }
}

TEST(SmoothedVad, FramesInSpeechCarryTheCallersFrame) {
    Smoothed smoothed("vvv.");
    smoothed.run(0, 2);
    for (float n : {2.0f, 3.0f}) {
        const VadFrame frame = smoothed.push(n);
        ASSERT_TRUE(frame.is_speech);
        EXPECT_EQ(frame.samples.data(), smoothed.frame.data());
    }
}

TEST(SmoothedVad, HangoverAtNormalAndHigh) {
    struct Case {
        VadSensitivity sensitivity;
        std::string script;
        std::string verdicts;
    };
    const Case cases[] = {
        // 10 silent frames still speech, the 11th ends it.
        {VadSensitivity::Normal, "vv" + std::string(12, '.'), ".S" + std::string(10, 'S') + ".."},
        // A voiced frame inside the hangover re-arms the full 10.
        {VadSensitivity::Normal, "vv.....v" + std::string(12, '.'), ".S" + std::string(6, 'S') + std::string(10, 'S') + ".."},
        {VadSensitivity::High, "vv....", ".SSS.."},
    };
    for (const auto& c : cases) {
        Smoothed smoothed(c.script);
        smoothed.vad->adjust_sensitivity(c.sensitivity);
        EXPECT_EQ(smoothed.run(0, static_cast<int>(c.script.size())), c.verdicts) << c.script;
    }
}

TEST(SmoothedVad, SwitchingToHighDoesNotShortenARunningHangover) {
    Smoothed smoothed("vv" + std::string(10, '.') + "." + "vv" + "...");
    EXPECT_EQ(smoothed.run(0, 3), ".SS");  // hangover armed with 10, one used
    smoothed.vad->adjust_sensitivity(VadSensitivity::High);
    EXPECT_EQ(smoothed.run(3, 10), "SSSSSSSSS.");  // the other 9 run out, then silence
    // The next segment arms only 2.
    EXPECT_EQ(smoothed.run(13, 5), ".SSS.");
    EXPECT_EQ(smoothed.inner->adjusts, 0);
}

TEST(SmoothedVad, SensitivityLogsOncePerChange) {
    CapturedLogger log;
    Smoothed smoothed("");
    smoothed.vad->adjust_sensitivity(VadSensitivity::High);
    smoothed.vad->adjust_sensitivity(VadSensitivity::High);
    smoothed.vad->adjust_sensitivity(VadSensitivity::Normal);
    smoothed.vad->adjust_sensitivity(VadSensitivity::Normal);
    const std::vector<test_support::LoggedLine> expected = {
        {spdlog::level::info,
         "[VAD] Sensitivity set to High (hangover=2 frames = 64 ms) - controlling segment length"},
        {spdlog::level::info, "[VAD] Sensitivity set to Normal (hangover=10 frames = 320ms)"},
    };
    EXPECT_EQ(log.lines(), expected);
}

TEST(SmoothedVad, ResetLeavesSpeechAndRestoresNormal) {
    CapturedLogger log;
    Smoothed smoothed("vvvv" "vv" + std::string(12, '.'));
    smoothed.vad->adjust_sensitivity(VadSensitivity::High);
    EXPECT_EQ(smoothed.run(0, 3), ".SS");
    smoothed.vad->reset();
    EXPECT_EQ(smoothed.inner->resets, 1);
    EXPECT_EQ(smoothed.vad->sensitivity(), VadSensitivity::Normal);
    EXPECT_TRUE(log.has(spdlog::level::debug, "[VAD] Reset: sensitivity restored to Normal"));

    // Out of speech with an empty ring: the onset again needs two frames and
    // carries only the frames since the reset; the hangover is Normal again.
    EXPECT_FALSE(smoothed.push(3).is_speech);
    const VadFrame onset = smoothed.push(4);
    ASSERT_TRUE(onset.is_speech);
    EXPECT_EQ(carried(onset), (std::vector<float>{3, 4}));
    EXPECT_EQ(smoothed.run(5, 13), std::string(11, 'S') + "..");

    // At Normal a reset logs nothing.
    const auto lines_before = log.lines().size();
    smoothed.vad->reset();
    EXPECT_EQ(log.lines().size(), lines_before);
}

TEST(SmoothedVad, AnInnerErrorPassesThroughAndChangesNothing) {
    Smoothed smoothed("ve" "v" "vv.e.");
    EXPECT_FALSE(smoothed.push(0).is_speech);
    smoothed.frame = {1};
    auto failed = smoothed.vad->push_frame(smoothed.frame);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "inner failed");
    // The onset counter kept its 1: the next voiced frame starts speech, and
    // the ring kept the failed frame.
    const VadFrame onset = smoothed.push(2);
    ASSERT_TRUE(onset.is_speech);
    EXPECT_EQ(carried(onset), (std::vector<float>{0, 1, 2}));
    EXPECT_EQ(smoothed.run(3, 3), "SSS");
    smoothed.frame = {6};
    ASSERT_FALSE(smoothed.vad->push_frame(smoothed.frame).ok());
    EXPECT_TRUE(smoothed.push(7).is_speech);  // still in speech, counter intact
}

TEST(SmoothedVad, IsVoiceChangesStateLikePushFrame) {
    const std::string script = ".vv...v.." + std::string(12, '.');
    Smoothed pushed(script);
    Smoothed asked(script);
    for (int n = 0; n < static_cast<int>(script.size()); ++n) {
        const bool by_push = pushed.push(static_cast<float>(n)).is_speech;
        asked.frame = {static_cast<float>(n)};
        auto by_is_voice = asked.vad->is_voice(asked.frame);
        ASSERT_TRUE(by_is_voice.ok());
        EXPECT_EQ(*by_is_voice, by_push) << "frame " << n;
    }
}

}  // namespace
