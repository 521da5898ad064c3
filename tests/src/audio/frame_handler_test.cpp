/*
 * Checks the step that decides, block by block, whether captured audio is kept, and the reporter
 * that tells a window about changes between speech and silence. handle_frame takes a block, an
 * active flag and a shared detector, appends what counts as speech to a caller's vector and
 * returns the decision. Scripted detectors make each answer predictable, and captured logs and
 * recorded events show the side effects. The reporter keeps its last state between calls, so the
 * order of reports matters.
 */
#include "audio/frame_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/poison.h"
#include "support/recording_sink.h"
#include "support/scripted_detector.h"
#include "support/spdlog_capture.h"

namespace {

using audio::capture::handle_frame;
using audio::capture::VadStatusReporter;
using test_support::ScriptedDetector;

// Takes ownership and puts the detector behind the lock that handle_frame expects. A test that
// wants to look at the detector later must keep a raw pointer before handing it over.
audio::vad::SharedDetector share(std::unique_ptr<audio::vad::VoiceActivityDetector> detector) {
    return std::make_shared<locks::Mutex<std::unique_ptr<audio::vad::VoiceActivityDetector>>>(std::move(detector));
}

TEST(HandleFrame, GatesTheBlockByTheDetector) {
    struct Case {
        const char* name;
        bool active;
        // One character for each detector call: v for voice, a dot for silence, e for an error.
        const char* script;  // nullptr: no detector
        bool speech;
        std::size_t appended;
        std::size_t detector_calls;
    };
    // A failing or absent detector lets the block through as speech, so a detector problem costs
    // no audio. Only an inactive recording or a clear silent answer drops it.
    const Case cases[] = {
        {"inactive: dropped, detector not run", false, "v", false, 0, 0},
        {"voiced", true, "v", true, 3, 1},
        {"silent", true, ".", false, 0, 1},
        {"detector error counts as speech", true, "e", true, 3, 1},
        {"no detector: all speech", true, nullptr, true, 3, 0},
    };
    for (const Case& c : cases) {
        ScriptedDetector* inner = nullptr;
        audio::vad::SharedDetector detector;
        if (c.script != nullptr) {
            auto owned = std::make_unique<ScriptedDetector>(c.script);
            // Taken before the move below. It stays valid because detector keeps the object alive
            // until the end of this loop pass.
            inner = owned.get();
            detector = share(std::move(owned));
        }
        test_support::CapturedLogger log("audio::capture");
        // Starts with a value already in place, to show that the block is appended and earlier
        // audio is neither replaced nor cleared.
        std::vector<float> processed = {9.0f};
        const std::vector<float> block = {1.0f, 2.0f, 3.0f};
        auto gated = handle_frame(block, c.active, detector, processed);
        ASSERT_TRUE(gated.ok()) << c.name;
        EXPECT_EQ(gated->speech, c.speech) << c.name;
        EXPECT_EQ(gated->appended, c.appended) << c.name;
        std::vector<float> expected = {9.0f};
        if (c.appended > 0) expected.insert(expected.end(), block.begin(), block.end());
        EXPECT_EQ(processed, expected) << c.name;
        if (inner != nullptr) {
            EXPECT_EQ(inner->calls, c.detector_calls) << c.name;
        }
        // Logged for each block, even a dropped one, with the size of the input and not of what
        // was appended.
        EXPECT_TRUE(log.has(spdlog::level::debug, "[VAD] Frame generated: 3 samples")) << c.name;
        // The expected error log is derived from the case name, so the word "error" may appear
        // only in names of cases whose detector fails.
        const bool failed = std::string(c.name).find("error") != std::string::npos;
        EXPECT_EQ(log.has(spdlog::level::err, "[VAD] push_frame error: inner failed"), failed) << c.name;
    }
}

// The smoothing detector reports speech only at the second voiced block in a row, so block 3 is
// voiced but still answered with false. The fourth call then appends all four blocks, 16 samples,
// which keeps the start of the word.
TEST(HandleFrame, AppendsThePreRollAtTheStartOfSpeech) {
    auto detector = share(std::make_unique<audio::vad::SmoothedVad>(std::make_unique<ScriptedDetector>("..vv")));
    std::vector<float> processed;
    const float values[] = {1, 2, 3, 4};
    std::vector<bool> speech;
    for (float value : values) {
        const std::vector<float> block(4, value);
        auto gated = handle_frame(block, true, detector, processed);
        ASSERT_TRUE(gated.ok());
        speech.push_back(gated->speech);
    }
    EXPECT_EQ(speech, (std::vector<bool>{false, false, false, true}));
    // The ring's four frames, oldest first.
    std::vector<float> expected;
    for (float value : values) expected.insert(expected.end(), 4, value);
    EXPECT_EQ(processed, expected);
}

// A detector that answers with an error counts as speech, but a lock that cannot be taken is
// returned as a failure and nothing is appended. Changing the sensitivity needs the same lock and
// fails too.
TEST(HandleFrame, APoisonedDetectorLockFails) {
    auto detector = share(std::make_unique<ScriptedDetector>("v"));
    test_support::poison(*detector);
    std::vector<float> processed;
    auto gated = handle_frame(std::vector<float>(512), true, detector, processed);
    ASSERT_FALSE(gated.ok());
    EXPECT_EQ(gated.error(), "Failed to lock voice detector: poisoned lock: another task failed inside");
    EXPECT_TRUE(processed.empty());
    EXPECT_FALSE(audio::capture::set_detector_sensitivity(detector, audio::vad::VadSensitivity::High).ok());
}

TEST(VadStatusReporter, SendsOnlyChangesToTheFloatPanel) {
    test_support::RecordingSink sink;
    test_support::CapturedLogger log("audio::capture");
    VadStatusReporter reporter;
    // The first false equals the starting state and sends nothing. Of the six reports only the
    // second, fourth and sixth change the state, which gives the three events below.
    for (bool speech : {false, true, true, false, false, true}) reporter.report(speech, &sink);
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 3u);
    const char* payloads[] = {R"({"isVoice":true})", R"({"isVoice":false})", R"({"isVoice":true})"};
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].name, "vad-status");
        EXPECT_EQ(events[i].window, "float-panel");
        EXPECT_EQ(events[i].payload, payloads[i]);
    }
    EXPECT_TRUE(log.has(spdlog::level::info, "[VAD] Voice detected, sending vad-status=true to float-panel"));
    EXPECT_TRUE(log.has(spdlog::level::info, "[VAD] Speech ended, sending vad-status=false to float-panel"));

    // A new recording starts from silence without an event; a missing sink
    // still moves the state.
    reporter.reset();
    EXPECT_FALSE(reporter.last());
    reporter.report(true, nullptr);
    EXPECT_TRUE(reporter.last());
    EXPECT_EQ(sink.events().size(), 3u);
}

}  // namespace
