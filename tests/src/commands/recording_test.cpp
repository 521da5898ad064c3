/*
 * Runs the recording commands against fakes for the input device, audio loop, voice detector and
 * event sink, and checks what they answer, store and send. One handle carries the shared state and
 * the capture setup: a start builds or reuses the capture held in the state, opens it, and talks
 * to the loop's worker over a channel. Stopping closes the capture but keeps it, while cancelling
 * drops it, so the count of detector loads tells which happened. The worker is a thread of its
 * own, so some tests wait before counting its runs or commands. The last test uses the real loop
 * through the dispatcher.
 */
#include "commands/recording.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "audio/capture.h"
#include "config/settings.h"
#include "recording/capture_slot.h"
#include "src/dispatcher/harness.h"
#include "support/amplitude_detector.h"
#include "support/fake_audio_loop.h"
#include "support/fake_input_device.h"
#include "support/model_tree.h"
#include "support/poison.h"
#include "support/recording_sink.h"
#include "support/spdlog_capture.h"

namespace fs = std::filesystem;

namespace {

namespace rec = commands::recording;
using test_support::RecordedEvent;

// Gives a direct call's result the form the dispatcher uses for its answers, so expectations read
// alike in both kinds of test.
std::string text_of(const utils::Result<void>& result) { return result ? "null" : "error: " + result.error(); }

void write_segment_transcribe(bool enabled) {
    config::AppConfig settings;
    settings.config_version = config::kConfigVersion;  // else the load resets it to the defaults
    settings.segment_transcribe = enabled;
    ASSERT_TRUE(config::write_shared_config(settings).ok());
}

class RecordingTest : public test_support::ModelTreeTest {
protected:
    RecordingTest() {
        handle.state = std::make_shared<app::AppState>();
        handle.events = events;
        handle.capture = std::make_shared<audio::capture::CaptureSetup>();
        handle.capture->host = host;
        handle.capture->loop = loop.consumer();
        // A newly built capture asks for its detector here, so the counter tells a reused capture
        // from a new one.
        handle.capture->make_detector =
            [loads = detector_loads](const std::string&) -> utils::Result<std::unique_ptr<audio::vad::VoiceActivityDetector>> {
            ++*loads;
            return std::unique_ptr<audio::vad::VoiceActivityDetector>(std::make_unique<test_support::AmplitudeDetector>());
        };
    }

    // Returns a copy of the shared pointer with the lock already released, so a test can open or
    // inspect the capture while commands use the state. It's null when no capture is kept, as
    // after a cancel.
    std::shared_ptr<audio::capture::AudioCapture> capture() { return **handle.state->audio_capture.lock(); }
    bool is_recording() { return **handle.state->is_recording.lock(); }
    std::vector<std::string> event_names() {
        std::vector<std::string> names;
        for (const RecordedEvent& event : events->events()) names.push_back(event.name);
        return names;
    }

    test_support::CapturedLogger log{""};
    std::shared_ptr<test_support::RecordingSink> events = std::make_shared<test_support::RecordingSink>();
    std::shared_ptr<test_support::FakeInputHost> host = std::make_shared<test_support::FakeInputHost>();
    test_support::FakeAudioLoop loop;
    std::shared_ptr<int> detector_loads = std::make_shared<int>(0);
    app::AppHandle handle;
};

TEST_F(RecordingTest, StartAndStopKeepTheCaptureForTheNextRecording) {
    EXPECT_EQ(text_of(rec::start_vad_recording(handle, "scene-1")), "null");
    EXPECT_TRUE(is_recording());
    EXPECT_EQ(event_names(), (std::vector<std::string>{"microphone-initializing", "recording-started"}));
    EXPECT_TRUE(capture()->is_open());

    EXPECT_EQ(text_of(rec::stop_vad_recording(handle)), "null");
    EXPECT_FALSE(is_recording());
    ASSERT_TRUE(capture());
    EXPECT_FALSE(capture()->is_open());
    // The mode goes out ahead of Start because segment transcription is on without a config file;
    // closing the capture after the stop adds Shutdown.
    EXPECT_EQ(loop.commands(), (std::vector<std::string>{"SetStreamingMode:true", "Start:scene-1", "Stop", "Shutdown"}));
    EXPECT_TRUE(log.has(spdlog::level::info, "[Capture] Streaming mode: audio already processed"));

    // The next recording keeps the detector and opens a new worker.
    EXPECT_EQ(text_of(rec::start_vad_recording(handle, "scene-2")), "null");
    EXPECT_EQ(*detector_loads, 1);
    EXPECT_TRUE(loop.wait_runs(2));
    EXPECT_EQ(loop.runs(), 2);
}

TEST_F(RecordingTest, SegmentTranscribeDecidesTheRecordingsMode) {
    struct Case {
        const char* name;
        std::function<void()> settings;
        std::vector<std::string> commands;
    };
    // The order matters: the first case needs a folder without config.json, and what a case writes
    // stays for the next.
    const Case cases[] = {
        {"no config.json", [] {}, {"SetStreamingMode:true", "Start:s"}},
        {"segmentTranscribe true", [] { write_segment_transcribe(true); }, {"SetStreamingMode:true", "Start:s"}},
        // Sent after Start, which takes its mode from the state's field.
        {"segmentTranscribe false", [] { write_segment_transcribe(false); }, {"Start:s", "SetStreamingMode:false"}},
        {"config.json unreadable",
         [&] {
             fs::remove_all(user_data_ / "config.json");
             fs::create_directories(user_data_ / "config.json");
         },
         {"SetStreamingMode:true", "Start:s"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh loop starts with an empty command list, and its consumer must be handed over
        // again. The cancel that follows drops the capture built around the former loop, so the
        // next start builds one with the new.
        loop = test_support::FakeAudioLoop();
        handle.capture->loop = loop.consumer();
        (void)rec::cancel_recording(handle);
        c.settings();
        ASSERT_EQ(text_of(rec::start_vad_recording(handle, "s")), "null");
        ASSERT_EQ(text_of(rec::cancel_recording(handle)), "null");
        auto commands = loop.commands();
        // The cancel above adds further commands, so the list is cut to the part the case names. A
        // list that is too short is padded with empty strings and fails the comparison.
        commands.resize(c.commands.size());
        EXPECT_EQ(commands, c.commands);
        EXPECT_TRUE(log.has(spdlog::level::info, std::string("Segment transcription enabled: ") +
                                                     (c.commands[0] == "Start:s" ? "false" : "true")));
    }
}

TEST_F(RecordingTest, StopWithoutAnOpenCaptureIsNoActiveRecording) {
    EXPECT_EQ(text_of(rec::stop_vad_recording(handle)), "error: No active recording");
    // Preinit leaves a capture that exists but isn't open, and so does a finished stop; both count
    // as no recording, like having no capture at all.
    ASSERT_EQ(text_of(rec::preinit_audio_capture(handle)), "null");
    EXPECT_EQ(text_of(rec::stop_vad_recording(handle)), "error: No active recording");
    ASSERT_EQ(text_of(rec::start_vad_recording(handle, "s")), "null");
    ASSERT_EQ(text_of(rec::stop_vad_recording(handle)), "null");
    events = std::make_shared<test_support::RecordingSink>();
    handle.events = events;
    EXPECT_EQ(text_of(rec::stop_vad_recording(handle)), "error: No active recording");
    EXPECT_TRUE(events->events().empty());
}

TEST_F(RecordingTest, StopAnswersFromTheLoopsReply) {
    struct Case {
        const char* name;
        bool streaming_mode;
        audio::capture::StopReply reply;
        std::string answer;
        std::string stats;
    };
    // At 16000 samples a second, 32000 samples are 2.00 s and 262144 are 16.384 s. As 4-byte
    // floats the latter take 1048576 bytes, shown as 1 MB, while the 128000 bytes of the former
    // come out as 0.
    const Case cases[] = {
        {"streaming, nothing gated", true, {{}, true}, "null", "0.00s duration, ~0 MB memory"},
        {"no segments, nothing gated", false, {{}, true}, "error: No audio recorded", "0.00s duration, ~0 MB memory"},
        {"no segments, 2 s", false, {std::vector<float>(32000, 0.1f), true}, "null", "2.00s duration, ~0 MB memory"},
        {"streaming, 16.38 s", true, {std::vector<float>(262144, 0.1f), true}, "null",
         "16.38s duration, ~1 MB memory"},
        {"texts missing", true, {{0.1f}, false},
         std::string("error: ") + audio::capture::kRecognitionIncompleteText, "0.00s duration, ~0 MB memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The answer to an empty reply follows this stored mode: the first two cases have the same
        // reply and differ just here. No capture is open at this point, so the value is stored
        // without being sent to a loop.
        ASSERT_EQ(text_of(rec::set_streaming_mode(handle, c.streaming_mode)), "null");
        loop.reply_with(c.reply);
        ASSERT_EQ(text_of(rec::start_vad_recording(handle, "s")), "null");
        EXPECT_EQ(text_of(rec::stop_vad_recording(handle)), c.answer);
        // The recording is over whatever the answer.
        EXPECT_FALSE(is_recording());
        EXPECT_FALSE(capture()->is_open());
        EXPECT_TRUE(log.has(spdlog::level::info, "[Capture] Audio stats: " + c.stats));
    }
}

TEST_F(RecordingTest, AFailedStopLeavesTheRecordingOpen) {
    loop.drop_stop_reply();
    ASSERT_EQ(text_of(rec::start_vad_recording(handle, "s")), "null");
    // The flag and the capture are changed after the loop's reply has come, so a stop that loses
    // the reply leaves the recording as it was.
    EXPECT_EQ(text_of(rec::stop_vad_recording(handle)), "error: Failed to stop recording: receiving on a closed channel");
    EXPECT_TRUE(is_recording());
    EXPECT_TRUE(capture()->is_open());
}

TEST_F(RecordingTest, CancelWithoutACaptureStillClearsAndTells) {
    **handle.state->is_recording.lock() = true;
    **handle.state->preview_text.lock() = "half a sentence";
    **handle.state->preview_visible.lock() = true;
    // The state was filled by hand and no capture exists, so the clearing can't depend on one. The
    // cancel event names no window, while the hide event is addressed to the float panel.
    EXPECT_EQ(text_of(rec::cancel_recording(handle)), "null");
    EXPECT_FALSE(is_recording());
    EXPECT_EQ(**handle.state->preview_text.lock(), "");
    EXPECT_FALSE(**handle.state->preview_visible.lock());
    const auto sent = events->events();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].name, "recording-cancelled");
    EXPECT_EQ(sent[0].window, "");
    EXPECT_EQ(sent[1].name, "preview-window-hide");
    EXPECT_EQ(sent[1].window, "float-panel");
    EXPECT_TRUE(log.has(spdlog::level::info, "[Capture] No active recording to cancel"));
}

TEST_F(RecordingTest, CancelDropsTheCaptureSoTheNextStartLoadsTheModel) {
    ASSERT_EQ(text_of(rec::start_vad_recording(handle, "s")), "null");
    EXPECT_EQ(text_of(rec::cancel_recording(handle)), "null");
    EXPECT_FALSE(capture());
    EXPECT_FALSE(is_recording());
    EXPECT_EQ(loop.commands(), (std::vector<std::string>{"SetStreamingMode:true", "Start:s", "Cancel", "Shutdown"}));
    ASSERT_EQ(text_of(rec::start_vad_recording(handle, "s")), "null");
    EXPECT_EQ(*detector_loads, 2);
}

TEST_F(RecordingTest, StartWithoutADeviceDropsTheCapture) {
    // The script's false makes the device lookup fail. The initializing event is sent before the
    // device is opened, so it's seen without a recording-started.
    host->set_script({false});
    EXPECT_EQ(text_of(rec::start_vad_recording(handle, "s")), "error: Failed to open microphone: No input device found");
    EXPECT_FALSE(capture());
    EXPECT_FALSE(is_recording());
    EXPECT_EQ(event_names(), (std::vector<std::string>{"microphone-initializing"}));
    host->set_script({});
    EXPECT_EQ(text_of(rec::start_vad_recording(handle, "s")), "null");
    EXPECT_EQ(*detector_loads, 2);
}

TEST_F(RecordingTest, StartOnAnOpenCaptureSendsAnotherStart) {
    ASSERT_EQ(text_of(rec::start_vad_recording(handle, "a")), "null");
    ASSERT_EQ(text_of(rec::start_vad_recording(handle, "b")), "null");
    EXPECT_TRUE(is_recording());
    // Each start sends two commands, and the worker takes them on its own thread, so the test
    // waits for all four. One run shows that the second start reused the open worker.
    EXPECT_TRUE(loop.wait_commands(4));
    EXPECT_TRUE(loop.wait_runs(1));
    EXPECT_EQ(loop.runs(), 1);
    EXPECT_EQ(loop.commands(),
              (std::vector<std::string>{"SetStreamingMode:true", "Start:a", "SetStreamingMode:true", "Start:b"}));
}

TEST_F(RecordingTest, AnEndedLoopFailsTheStart) {
    loop.end_at_once();
    ASSERT_EQ(text_of(rec::preinit_audio_capture(handle)), "null");
    // The worker may still be ending when open() returns. The loop below sends Cancel until the
    // channel refuses it, so the start meets a closed channel and not a race.
    ASSERT_TRUE(capture()->open().ok());
    while (capture()->cmd_tx()->send({audio::capture::Cmd::Cancel{}})) std::this_thread::yield();
    EXPECT_EQ(text_of(rec::start_vad_recording(handle, "s")),
              "error: Failed to set streaming mode: sending on a closed channel");
    EXPECT_EQ(text_of(rec::set_streaming_mode(handle, false)),
              "error: Failed to set streaming mode: sending on a closed channel");
    EXPECT_FALSE(**handle.state->streaming_mode.lock());  // stored all the same
    // With segment transcription off, Start is the first command sent, so the same closed channel
    // now fails with the start message.
    write_segment_transcribe(false);
    EXPECT_EQ(text_of(rec::start_vad_recording(handle, "s")), "error: Failed to start recording: sending on a closed channel");
    EXPECT_FALSE(is_recording());
    EXPECT_EQ(text_of(rec::cancel_recording(handle)), "null");
}

TEST_F(RecordingTest, SetStreamingModeReachesAnOpenCaptureOnly) {
    // No capture yet: the mode is stored and nothing is sent. The start that follows sends true
    // all the same, because its mode command comes from the settings.
    EXPECT_EQ(text_of(rec::set_streaming_mode(handle, false)), "null");
    EXPECT_FALSE(**handle.state->streaming_mode.lock());
    ASSERT_EQ(text_of(rec::start_vad_recording(handle, "s")), "null");
    EXPECT_EQ(text_of(rec::set_streaming_mode(handle, true)), "null");
    ASSERT_EQ(text_of(rec::stop_vad_recording(handle)), "null");
    EXPECT_EQ(text_of(rec::set_streaming_mode(handle, false)), "null");  // closed: nothing sent
    EXPECT_EQ(loop.commands(),
              (std::vector<std::string>{"SetStreamingMode:true", "Start:s", "SetStreamingMode:true", "Stop", "Shutdown"}));
}

TEST_F(RecordingTest, PreinitLoadsTheModelOnce) {
    EXPECT_EQ(text_of(rec::preinit_audio_capture(handle)), "null");
    EXPECT_EQ(text_of(::recording::preinit_audio_capture_internal(handle)), "null");
    EXPECT_EQ(*detector_loads, 1);
    EXPECT_FALSE(capture()->is_open());
    EXPECT_EQ(host->lookups(), 0);
    EXPECT_TRUE(log.has(spdlog::level::info, "Audio capture already initialized, skipping preinit"));
    // The capture made above already has its detector, so the failing maker takes effect once the
    // cancel below has dropped that capture.
    handle.capture->make_detector = [](const std::string&) -> utils::Result<std::unique_ptr<audio::vad::VoiceActivityDetector>> {
        return utils::fail("bad model");
    };
    (void)rec::cancel_recording(handle);
    EXPECT_EQ(text_of(rec::preinit_audio_capture(handle)),
              "error: Failed to create AudioCapture: Failed to create SileroVad: bad model");
    EXPECT_EQ(text_of(rec::start_vad_recording(handle, "s")),
              "error: Failed to create AudioCapture: Failed to create SileroVad: bad model");
    EXPECT_FALSE(capture());
}

TEST_F(RecordingTest, PreinitPreparesTheAudioInputBeforeTheFirstRecording) {
    ASSERT_EQ(text_of(rec::preinit_audio_capture(handle)), "null");
    // Preparing and looking up are counted apart: preinit does the first without the second, and a
    // recording the second without the first.
    EXPECT_EQ(host->prepares(), 1);
    EXPECT_EQ(host->lookups(), 0);
    ASSERT_EQ(text_of(rec::start_vad_recording(handle, "s")), "null");
    ASSERT_EQ(text_of(rec::stop_vad_recording(handle)), "null");
    EXPECT_EQ(host->lookups(), 1);
    EXPECT_EQ(host->prepares(), 1);  // the recording itself only looks the device up
}

TEST_F(RecordingTest, APoisonedCaptureLockFailsTheCommands) {
    test_support::poison(handle.state->audio_capture);
    const std::string poisoned = "error: poisoned lock: another task failed inside";
    EXPECT_EQ(text_of(rec::start_vad_recording(handle, "s")), poisoned);
    EXPECT_EQ(text_of(rec::stop_vad_recording(handle)), poisoned);
    EXPECT_EQ(text_of(rec::cancel_recording(handle)), poisoned);
    EXPECT_EQ(text_of(rec::preinit_audio_capture(handle)), poisoned);
    EXPECT_EQ(text_of(rec::set_streaming_mode(handle, true)), poisoned);
}

// Pushes blocks of one level into the fake device until destroyed, as a
// microphone does: the loop takes commands between chunks.
class Feeder {
public:
    // The thread starts while the members are being set up, so thread_ must stay declared last:
    // done_ and level_ are read from its first round on. The host is held by reference and has to
    // outlive the feeder.
    explicit Feeder(test_support::FakeInputHost& host)
        : thread_([this, &host] {
              while (!done_) {
                  (void)host.push(std::vector<float>(512, level_.load()));
                  std::this_thread::sleep_for(std::chrono::milliseconds(4));
              }
          }) {}
    ~Feeder() {
        // The flag must be raised before the join, or the thread would never end; without the
        // join, destroying a joinable std::thread would terminate the program.
        done_ = true;
        thread_.join();
    }
    void set_level(float level) { level_ = level; }

private:
    std::atomic<bool> done_{false};
    std::atomic<float> level_{0.0f};
    std::thread thread_;
};

// The commands through the dispatcher, and the real audio loop behind the
// capture: a recording without segments answers from its gated samples.
TEST_F(RecordingTest, ThroughTheDispatcherWithTheAudioLoop) {
    test_support::DispatchHarness harness;
    handle.capture->loop = {};
    // The harness owns the services, so the pointer gets a deleter that does nothing. It has to be
    // set before the handle is copied into the context.
    handle.services = std::shared_ptr<config::AppServices>(&harness.services, [](config::AppServices*) {});
    harness.context.app = handle;
    // Streaming mode off makes the stop judge the recording by its samples; with it on, an empty
    // reply would answer null.
    EXPECT_EQ(harness.answer_text("set_streaming_mode", R"({"enabled":false})"), "null");
    EXPECT_EQ(harness.answer_text("start_vad_recording", R"({"sceneId":"s"})"), "null");
    Feeder feeder(*host);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(harness.answer_text("stop_vad_recording"), "error: No audio recorded");
    EXPECT_EQ(harness.answer_text("start_vad_recording", R"({"sceneId":"s"})"), "null");
    // The feeder is running already, so the level changes in the middle of the recording. Blocks
    // of 0.5 pass the gate where those of 0.0 did not, and the same stop now succeeds.
    feeder.set_level(0.5f);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(harness.answer_text("stop_vad_recording"), "null");
    EXPECT_TRUE(log.has(spdlog::level::info, "[Capture] Recording stopped successfully"));
    EXPECT_EQ(harness.answer_text("cancel_recording"), "null");
    EXPECT_EQ(harness.answer_text("preinit_audio_capture"), "null");
}

}  // namespace
