// The microphone path on a real audio stack: a PulseAudio server of the
// test's own, PortAudio over ALSA's pulse plugin, and speech played into
// the server's null sink, whose monitor is the default source.
#include "audio/portaudio_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <variant>

#include "audio/capture.h"
#include "support/amplitude_detector.h"
#include "support/fake_audio_loop.h"
#include "support/pulse_session.h"

namespace {

using audio::capture::AudioChunk;

// The loudest 100 ms (root mean square) of the chunks' samples.
double loudest_window(const std::vector<AudioChunk>& chunks, std::size_t window) {
    std::vector<float> all;
    for (const auto& chunk : chunks) {
        if (const auto* samples = std::get_if<AudioChunk::Samples>(&chunk.value)) {
            all.insert(all.end(), samples->samples.begin(), samples->samples.end());
        }
    }
    double loudest = 0.0;
    for (std::size_t begin = 0; begin + window <= all.size(); begin += window / 2) {
        double sum = 0.0;
        for (std::size_t i = begin; i < begin + window; ++i) sum += double(all[i]) * all[i];
        loudest = std::max(loudest, std::sqrt(sum / double(window)));
    }
    return loudest;
}

utils::Result<std::unique_ptr<audio::vad::VoiceActivityDetector>> amplitude_detector(const std::string&) {
    return std::unique_ptr<audio::vad::VoiceActivityDetector>(std::make_unique<test_support::AmplitudeDetector>());
}

// A capture on PortAudio's default device that feeds the loop.
utils::Result<std::unique_ptr<audio::capture::AudioCapture>> capture_on_portaudio(test_support::FakeAudioLoop& loop) {
    return audio::capture::AudioCapture::create(audio::input::portaudio_host(), loop.consumer(), "unused.onnx",
                                                amplitude_detector);
}

TEST(PortAudioInput, SpeechPlayedIntoTheDefaultSourceReachesTheLoop) {
    test_support::PulseSession pulse;
    if (!pulse.started()) GTEST_SKIP() << "PulseAudio cannot start here: " << pulse.error();
    pulse.enter();

    test_support::FakeAudioLoop loop;
    auto created = capture_on_portaudio(loop);
    ASSERT_TRUE(created.ok()) << created.error();
    auto& capture = **created;
    auto opened = capture.open();
    ASSERT_TRUE(opened.ok()) << opened.error();
    const std::uint32_t rate = loop.rate();
    EXPECT_GE(rate, 8000u);

    // Silence first: the null sink's monitor plays nothing yet.
    ASSERT_TRUE(loop.wait_chunks(5));
    const double before = loudest_window(loop.chunks(), rate / 10);
    ASSERT_TRUE(pulse.play_speech("The quick brown fox jumps over the lazy dog."));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto chunks = loop.chunks();
    ASSERT_TRUE(capture.close().ok());

    const double speech = loudest_window(chunks, rate / 10);
    EXPECT_LT(before, 0.001);
    EXPECT_GT(speech, 0.02) << "loudest 100 ms of " << chunks.size() << " chunks at " << rate << " Hz";
}

TEST(PortAudioInput, TheHostKeepsWorkingAcrossRecordings) {
    // The library and the device's configuration are kept between opens.
    test_support::PulseSession pulse(test_support::PulseSession::Source::sine);
    if (!pulse.started()) GTEST_SKIP() << "PulseAudio cannot start here: " << pulse.error();
    pulse.enter();

    test_support::FakeAudioLoop loop;
    auto created = capture_on_portaudio(loop);
    ASSERT_TRUE(created.ok()) << created.error();
    auto& capture = **created;
    std::size_t seen = 0;
    for (int recording = 0; recording < 3; ++recording) {
        SCOPED_TRACE(recording);
        auto opened = capture.open();
        ASSERT_TRUE(opened.ok()) << opened.error();
        ASSERT_TRUE(loop.wait_chunks(seen + 5));
        ASSERT_TRUE(capture.close().ok());
        const auto chunks = loop.chunks();
        // The tone is heard on every recording, not only the first.
        EXPECT_GT(loudest_window({chunks.begin() + static_cast<std::ptrdiff_t>(seen), chunks.end()}, 480), 0.05);
        seen = chunks.size();
    }
}

TEST(PortAudioInput, APreparedHostOpensTheFirstCaptureWithoutAScan) {
    test_support::PulseSession pulse;
    if (!pulse.started()) GTEST_SKIP() << "PulseAudio cannot start here: " << pulse.error();
    pulse.enter();

    int scans = 0;
    auto host = audio::input::portaudio_host([&scans] { ++scans; });
    host->prepare();
    EXPECT_EQ(scans, 1);
    host->prepare();  // the list read is kept
    EXPECT_EQ(scans, 1);

    test_support::FakeAudioLoop loop;
    auto created = audio::capture::AudioCapture::create(host, loop.consumer(), "unused.onnx", amplitude_detector);
    ASSERT_TRUE(created.ok()) << created.error();
    auto& capture = **created;
    for (int recording = 0; recording < 2; ++recording) {
        SCOPED_TRACE(recording);
        auto opened = capture.open();
        ASSERT_TRUE(opened.ok()) << opened.error();
        ASSERT_TRUE(capture.close().ok());
    }
    EXPECT_EQ(scans, 1);
}

}  // namespace
