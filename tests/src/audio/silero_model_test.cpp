// The shipped Silero model on ONNX Runtime.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "audio/silero.h"
#include "audio/vad.h"
#include "audio/wav_reader.h"
#include "support/gguf_writer.h"

namespace {

using audio::silero::SileroVad;

// The model scripts/setup.sh installs in the source tree.
std::string model_path() {
    // Without the variable the test is marked as failed but goes on with the current directory, so
    // no null pointer reaches std::string.
    const char* source = std::getenv("TILOMA_SOURCE_DIR");
    EXPECT_NE(source, nullptr) << "TILOMA_SOURCE_DIR is set by CTest";
    return std::string(source ? source : ".") + "/resources/models/silero_vad_v6.2.1_16k.onnx";
}

// Returns null after recording the failure, so callers have to ASSERT on the pointer before they
// use it. The thresholds are start of speech above 0.5 and end of speech below 0.35.
std::unique_ptr<SileroVad> load() {
    auto vad = SileroVad::create(model_path(), 0.5f, 0.35f);
    EXPECT_TRUE(vad.ok()) << vad.error();
    return vad.ok() ? std::move(*vad) : nullptr;
}

// How many 512-sample frames of samples the detector reports as speech.
int speech_frames(audio::vad::VoiceActivityDetector& vad, const std::vector<float>& samples) {
    int speech = 0;
    // Only whole frames are pushed; a shorter tail is left out. For 3 s, 48000 samples, that means
    // 93 frames and 384 samples never looked at.
    for (std::size_t at = 0; at + audio::vad::kFrameSamples <= samples.size(); at += audio::vad::kFrameSamples) {
        auto verdict = vad.push_frame(std::span(samples).subspan(at, audio::vad::kFrameSamples));
        EXPECT_TRUE(verdict.ok()) << verdict.error();
        if (verdict.ok() && verdict->is_speech) ++speech;
    }
    return speech;
}

// Makes the speech on the fly with espeak-ng, which therefore has to be installed where the tests
// run. If the command or the decoding fails, the test is marked as failed and the result may be
// empty.
std::vector<float> spoken_sentence() {
    const std::string wav = test_support::temp_path("sentence.wav");
    const std::string command =
        "espeak-ng -v en -w '" + wav + "' 'The quick brown fox jumps over the lazy dog near the river bank.'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    auto samples = commands::transcribe::decode_audio_to_samples(wav);
    EXPECT_TRUE(samples.ok()) << samples.error();
    return samples.ok() ? *samples : std::vector<float>();
}

TEST(SileroModel, SilenceAndLowNoiseStaySilent) {
    auto vad = load();
    ASSERT_NE(vad, nullptr);
    EXPECT_EQ(speech_frames(*vad, std::vector<float>(16000 * 3, 0.0f)), 0);

    // The model carries state and context from frame to frame, so the reset lets the noise be
    // judged from a fresh start and not as a continuation of the silence.
    vad->reset();
    // The fixed seed gives the same noise on repeated runs with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.005f, 0.005f);
    std::vector<float> hiss(16000 * 3);
    for (float& sample : hiss) sample = noise(random);
    EXPECT_EQ(speech_frames(*vad, hiss), 0);
}

TEST(SileroModel, ASpokenSentenceCrossesTheThreshold) {
    auto vad = load();
    ASSERT_NE(vad, nullptr);
    std::vector<float> audio(16000, 0.0f);  // a second of silence first
    const auto sentence = spoken_sentence();
    // More than a second of speech is required, so that the share of speech frames below is taken
    // over enough of them.
    ASSERT_GT(sentence.size(), 16000u);
    audio.insert(audio.end(), sentence.begin(), sentence.end());

    std::vector<bool> verdicts;
    for (std::size_t at = 0; at + 512 <= audio.size(); at += 512) {
        auto verdict = vad->push_frame(std::span(audio).subspan(at, 512));
        ASSERT_TRUE(verdict.ok()) << verdict.error();
        verdicts.push_back(verdict->is_speech);
    }
    // 16000 / 512 is 31.25, cut to 31. Frame 31 holds the last 128 silent samples and the first
    // 384 of the sentence, so it is counted with the sentence and not required to be silent.
    const std::size_t silent_frames = 16000 / 512;
    for (std::size_t i = 0; i < silent_frames; ++i) EXPECT_FALSE(verdicts[i]) << "frame " << i;
    int speech = 0;
    for (std::size_t i = silent_frames; i < verdicts.size(); ++i) speech += verdicts[i] ? 1 : 0;
    // A third is a loose bound: pauses, the start and the end of the sentence may fall below the
    // threshold without failing the test.
    EXPECT_GT(speech, static_cast<int>(verdicts.size() - silent_frames) / 3);
}

// Silence on both sides is needed: the leading second fills the pre-roll before the first onset,
// and the trailing one gives the smoothing 31 whole silent frames in which to end the speech.
TEST(SileroModel, SmoothingOverTheModelStartsWithThePreRollAndEndsInSilence) {
    auto silero = load();
    ASSERT_NE(silero, nullptr);
    audio::vad::SmoothedVad vad(std::move(silero));
    std::vector<float> audio(16000, 0.0f);
    const auto sentence = spoken_sentence();
    audio.insert(audio.end(), sentence.begin(), sentence.end());
    audio.insert(audio.end(), 16000, 0.0f);

    std::size_t onset_samples = 0;
    int segments = 0;
    bool was_speech = false;
    for (std::size_t at = 0; at + 512 <= audio.size(); at += 512) {
        auto verdict = vad.push_frame(std::span(audio).subspan(at, 512));
        ASSERT_TRUE(verdict.ok()) << verdict.error();
        // A segment is counted where the verdict turns from silence to speech. Only the first
        // onset is measured; a pause inside the sentence may open further segments.
        if (verdict->is_speech && !was_speech) {
            ++segments;
            if (segments == 1) onset_samples = verdict->samples.size();
        }
        was_speech = verdict->is_speech;
    }
    EXPECT_GE(segments, 1);
    EXPECT_EQ(onset_samples, 9u * 512u);  // pre-roll, first voiced frame, current frame
    EXPECT_FALSE(was_speech);             // the trailing second of silence ends it
}

TEST(SileroModel, AFileTheRuntimeCannotReadGivesItsText) {
    const std::string missing = test_support::temp_path("missing.onnx");
    const std::string junk = test_support::temp_path("junk.onnx");
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before create() opens it.
    std::ofstream(junk, std::ios::binary) << "not an onnx model";
    for (const auto& path : {missing, junk}) {
        // Both thresholds are valid here, so the error can only come from loading the file, and it
        // has to name the path.
        auto vad = SileroVad::create(path, 0.5f, 0.35f);
        ASSERT_FALSE(vad.ok());
        EXPECT_NE(vad.error().find(path), std::string::npos) << vad.error();
    }
}

}  // namespace
