// The dictation signal of the end-to-end run: the real Silero detector
// behind the smoothing detector opens on each syllable run and closes in the
// pause, and the planted model reads what it cut as "a" and "b".
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "audio/silero.h"
#include "audio/vad.h"
#include "recognition/transcribe_samples.h"
#include "services/install.h"
#include "support/planted_speech.h"

namespace {

using test_support::k_planted_a;
using test_support::k_planted_b;

struct Segment {
    std::size_t begin = 0;  // sample of the first frame reported as speech
    std::size_t end = 0;    // one past the last
    std::vector<float> samples;  // what the detector handed out, pre-roll first
};

std::vector<Segment> cut(audio::vad::VoiceActivityDetector& detector, const std::vector<float>& pcm) {
    std::vector<Segment> segments;
    bool open = false;
    for (std::size_t at = 0; at + audio::vad::kFrameSamples <= pcm.size(); at += audio::vad::kFrameSamples) {
        auto frame = detector.push_frame(std::span<const float>(pcm).subspan(at, audio::vad::kFrameSamples));
        EXPECT_TRUE(frame.ok()) << frame.error();
        if (!frame.ok()) break;
        if (frame->is_speech) {
            if (!open) segments.push_back({at, at, {}});
            open = true;
            segments.back().end = at + audio::vad::kFrameSamples;
            segments.back().samples.insert(segments.back().samples.end(), frame->samples.begin(), frame->samples.end());
        } else {
            open = false;
        }
    }
    return segments;
}

TEST(PlantedSpeech, SileroOpensOnEachToneAndThePlantedModelReadsTheSegments) {
    const char* source = std::getenv("TILOMA_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "TILOMA_SOURCE_DIR is set by CTest";
    const std::string vad_model = std::string(source) + "/resources/models/silero_vad_v6.2.1_16k.onnx";

    test_support::PlantedModel planted;
    test_support::plant_voiced_tones(planted);
    config::AppServices services;
    auto preset = presets::ModelPreset::asr_preset({.id = "planted", .name = "planted"});
    preset.quant_paths = {{"Q8_0", planted.write("voiced-planted-Q8_0.gguf")}};
    (*services.settings->lock())->global_model_config.asr_model = {"planted", "Q8_0"};
    model_manager::install_model_manager(services, {.loader = {}, .clock = {}, .sources = {
        .scan = [preset] { return std::vector<presets::ModelPreset>{preset}; },
        .catalogue = [] { return std::vector<presets::ModelPreset>{}; },
        .model_path = {}}});

    struct Case {
        const char* name;
        float noise_lsb;  // standard deviation of added white noise, in 16-bit steps
    };
    // A sound server and resampler add a little noise; between syllables it
    // must not read as blanks that split the piece.
    const Case cases[] = {{"as the WAV holds it", 0.0f}, {"with a sound path's noise", 4.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> pcm = test_support::planted_speech();
        std::mt19937 generator(7);
        std::normal_distribution<float> noise(0.0f, 1.0f);
        for (float& v : pcm) v += c.noise_lsb / 32767.0f * noise(generator);

        auto silero = audio::silero::SileroVad::create(vad_model, 0.5f, 0.35f);
        ASSERT_TRUE(silero.ok()) << silero.error();
        audio::vad::SmoothedVad detector(std::move(*silero));
        const std::vector<Segment> segments = cut(detector, pcm);
        ASSERT_EQ(segments.size(), 2u);
        const test_support::SampleSpan spans[] = {k_planted_a, k_planted_b};
        const char* texts[] = {"a", "b"};
        for (std::size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            EXPECT_GT(segments[i].end, spans[i].begin);
            EXPECT_LT(segments[i].begin, spans[i].end);
            // Most of the tone is heard, not a stray frame or two.
            EXPECT_GT(segments[i].end - segments[i].begin, (spans[i].end - spans[i].begin) / 2);
            auto result =
                commands::transcribe::transcribe_samples_internal(services, segments[i].samples, "scene", nullptr);
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(result->text, texts[i]);
        }
    }
}

}  // namespace
