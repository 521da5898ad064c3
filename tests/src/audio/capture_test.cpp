#include "audio/capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>
#include <variant>

#include "support/amplitude_detector.h"
#include "support/fake_audio_loop.h"
#include "support/fake_input_device.h"
#include "support/spdlog_capture.h"

namespace {

using audio::capture::AudioCapture;
using audio::capture::AudioChunk;
using audio::input::InputConfig;
using test_support::FakeDeviceScript;
using test_support::FakeInputHost;

audio::capture::DetectorFactory fake_detector() {
    return [](const std::string&) -> utils::Result<std::unique_ptr<audio::vad::VoiceActivityDetector>> {
        return std::unique_ptr<audio::vad::VoiceActivityDetector>(std::make_unique<test_support::AmplitudeDetector>());
    };
}

struct CaptureTest : ::testing::Test {
    std::unique_ptr<AudioCapture> make(FakeDeviceScript script = {}) {
        host = std::make_shared<FakeInputHost>(std::move(script));
        auto created = AudioCapture::create(host, loop.consumer(), "silero.onnx", fake_detector());
        EXPECT_TRUE(created.ok());
        return created ? std::move(*created) : nullptr;
    }

    std::vector<float> samples_of(std::size_t index) {
        const auto chunks = loop.chunks();
        if (index >= chunks.size()) return {{-99.0f}};
        const auto* samples = std::get_if<AudioChunk::Samples>(&chunks[index].value);
        return samples ? samples->samples : std::vector<float>{-98.0f};
    }

    test_support::CapturedLogger log{"audio::capture"};
    test_support::FakeAudioLoop loop;
    std::shared_ptr<FakeInputHost> host;
};

TEST_F(CaptureTest, CallbackAveragesWholeFramesIntoMonoFloats) {
    struct Case {
        const char* name;
        InputConfig config;
        test_support::FakeBlock block;
        std::vector<float> mono;
    };
    const Case cases[] = {
        {"stereo i16", {48000, 2, audio::input::kI16},
         std::vector<std::int16_t>{16384, -16384, 32767, 32767}, {0.0f, 32767.0f / 32768.0f}},
        {"mono i32 min", {16000, 1, audio::input::kI32},
         std::vector<std::int32_t>{std::numeric_limits<std::int32_t>::min(), 1 << 30}, {-1.0f, 0.5f}},
        {"stereo f32, trailing half frame", {44100, 2, audio::input::kF32},
         std::vector<float>{0.5f, 0.25f, -1.0f, 1.0f, 0.75f}, {0.375f, 0.0f}},
        {"zero frames", {16000, 1, audio::input::kF32}, std::vector<float>{}, {}},
        {"three channels", {16000, 3, audio::input::kF32}, std::vector<float>{0.25f, 0.25f, 1.0f}, {0.5f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loop = test_support::FakeAudioLoop();
        auto capture = make({true, c.config});
        ASSERT_TRUE(capture->open().ok());
        EXPECT_EQ(host->built_format(), c.config.format);
        ASSERT_TRUE(host->push(c.block));
        ASSERT_TRUE(loop.wait_chunks(1));
        EXPECT_EQ(samples_of(0), c.mono);
        EXPECT_EQ(loop.rate(), c.config.sample_rate);
        // A block is never carried into the next one.
        ASSERT_TRUE(host->push(c.block));
        ASSERT_TRUE(loop.wait_chunks(2));
        EXPECT_EQ(samples_of(1), c.mono);
    }
}

TEST_F(CaptureTest, OneEndPerPause) {
    auto capture = make();
    ASSERT_TRUE(capture->open().ok());
    const std::vector<float> block{0.1f, 0.2f};
    ASSERT_TRUE(loop.wait_runs(1));
    const auto paused = loop.paused();
    ASSERT_TRUE(paused);
    paused->store(true);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(host->push(block));
    paused->store(false);
    ASSERT_TRUE(host->push(block));
    paused->store(true);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(host->push(block));
    ASSERT_TRUE(loop.wait_chunks(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<bool> is_end;
    for (const auto& chunk : loop.chunks()) is_end.push_back(std::holds_alternative<AudioChunk::End>(chunk.value));
    EXPECT_EQ(is_end, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(samples_of(1), block);
}

TEST_F(CaptureTest, OpenFailuresLeaveTheHandleClosed) {
    struct Case {
        FakeDeviceScript script;
        std::string error;
        bool worker_started;
    };
    InputConfig u8{16000, 1, {audio::input::SampleKind::Unsigned, 8}};
    InputConfig f64{16000, 1, {audio::input::SampleKind::Float, 64}};
    const Case cases[] = {
        {{false}, "No input device found", false},
        {{true, {}, "no config"}, "Failed to fetch preferred config: no config", true},
        {{true, u8}, "Unsupported sample format: U8", true},
        {{true, f64}, "Unsupported sample format: F64", true},
        {{true, {}, {}, {}, "busy"}, "Failed to build input stream: busy", true},
        {{true, {}, {}, {}, {}, "cannot play"}, "Failed to start microphone stream: cannot play", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        auto capture = make(c.script);
        auto opened = capture->open();
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error(), c.error);
        EXPECT_FALSE(capture->is_open());
        EXPECT_FALSE(capture->cmd_tx());
        EXPECT_EQ(host->streams_alive(), 0);
        EXPECT_EQ(loop.runs(), 0);
        EXPECT_EQ(log.has(spdlog::level::err, c.error), c.worker_started);
    }
    // A failed open can be tried again once the device is there.
    auto capture = make({false});
    ASSERT_FALSE(capture->open().ok());
    host->set_script({});
    EXPECT_TRUE(capture->open().ok());
    EXPECT_TRUE(loop.wait_runs(1));
    EXPECT_EQ(loop.runs(), 1);
}

TEST_F(CaptureTest, OpenTwiceStartsOneWorkerAndLogsTheDevice) {
    auto capture = make({true, {44100, 2, audio::input::kI16}});
    ASSERT_TRUE(capture->open().ok());
    ASSERT_TRUE(capture->open().ok());
    EXPECT_TRUE(loop.wait_runs(1));
    EXPECT_EQ(loop.runs(), 1);
    EXPECT_EQ(host->lookups(), 1);
    EXPECT_TRUE(log.has(spdlog::level::info, "[TIMING] [Capture] open() 已打开，跳过 - elapsed: 0ms"));
    EXPECT_TRUE(log.has(spdlog::level::info,
                        "Using device: \"Fake Microphone\"\nSample rate: 44100 (device native, no WASAPI clock "
                        "change)\nChannels: 2\nFormat: I16"));
    ASSERT_TRUE(host->report_error("device unplugged"));
    EXPECT_TRUE(log.has(spdlog::level::err, "Stream error: device unplugged"));
}

TEST_F(CaptureTest, CommandsReachTheLoopInOrderAndCloseEndsIt) {
    auto capture = make();
    ASSERT_TRUE(capture->open().ok());
    ASSERT_TRUE(capture->start("scene-a").ok());
    loop.reply_with({{0.25f, 0.5f}, false});
    auto reply = capture->stop();
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->samples, (std::vector<float>{0.25f, 0.5f}));
    EXPECT_FALSE(reply->complete);
    ASSERT_TRUE(capture->close().ok());
    EXPECT_EQ(loop.commands(), (std::vector<std::string>{"Start:scene-a", "Stop", "Shutdown"}));
    EXPECT_FALSE(capture->is_open());
    EXPECT_EQ(host->streams_alive(), 0);
    ASSERT_TRUE(capture->close().ok());
    // Reopened: a new worker and stream, the same detector.
    const auto detector = capture->detector();
    ASSERT_TRUE(capture->open().ok());
    EXPECT_TRUE(loop.wait_runs(2));
    EXPECT_EQ(loop.runs(), 2);
    EXPECT_EQ(host->streams_built(), 2);
    EXPECT_EQ(capture->detector(), detector);
}

TEST_F(CaptureTest, AClosedHandleAnswersAtOnce) {
    auto capture = make();
    ASSERT_TRUE(capture->close().ok());
    ASSERT_TRUE(capture->close().ok());
    auto reply = capture->stop();
    ASSERT_TRUE(reply.ok());
    EXPECT_TRUE(reply->samples.empty());
    EXPECT_TRUE(capture->start("s").ok());
    EXPECT_EQ(host->lookups(), 0);
}

TEST_F(CaptureTest, AnEndedLoopRefusesCommandsUntilClose) {
    loop.end_at_once();
    auto capture = make();
    ASSERT_TRUE(capture->open().ok());
    utils::Result<void> started;
    for (int i = 0; i < 500 && started; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        started = capture->start("s");
    }
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "sending on a closed channel");
    EXPECT_TRUE(capture->is_open());
    ASSERT_TRUE(capture->open().ok());  // still counts as open: skipped
    EXPECT_TRUE(loop.wait_runs(1));
    EXPECT_EQ(loop.runs(), 1);
    auto reply = capture->stop();
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "sending on a closed channel");
    ASSERT_TRUE(capture->close().ok());
    loop.end_at_once(false);
    ASSERT_TRUE(capture->open().ok());
    EXPECT_TRUE(loop.wait_runs(2));
    EXPECT_EQ(loop.runs(), 2);
    EXPECT_TRUE(capture->start("s").ok());
}

TEST_F(CaptureTest, AStopLeftUnansweredFails) {
    loop.drop_stop_reply();
    auto capture = make();
    ASSERT_TRUE(capture->open().ok());
    auto reply = capture->stop();
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "receiving on a closed channel");
}

TEST_F(CaptureTest, ADetectorThatCannotLoadFailsCreation) {
    auto created = AudioCapture::create(std::make_shared<FakeInputHost>(), loop.consumer(), "missing.onnx",
                                        [](const std::string& path) -> utils::Result<std::unique_ptr<audio::vad::VoiceActivityDetector>> {
                                            return utils::fail("cannot read " + path);
                                        });
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error(), "Failed to create SileroVad: cannot read missing.onnx");
    // The Silero model itself, from a file that is not there.
    auto silero = AudioCapture::create(std::make_shared<FakeInputHost>(), loop.consumer(), "/nonexistent/vad.onnx");
    ASSERT_FALSE(silero.ok());
    EXPECT_EQ(silero.error().rfind("Failed to create SileroVad: ", 0), 0u);
}

}  // namespace
