#include "audio/audio_loop.h"

#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

#include "audio/silero.h"
#include "services/install.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_family.h"
#include "support/fake_family_loader.h"
#include "support/fake_models.h"
#include "support/gguf_writer.h"
#include "support/amplitude_detector.h"
#include "support/poison.h"
#include "support/recording_sink.h"
#include "support/sensevoice_planted.h"
#include "support/spdlog_capture.h"
#include "support/voice_fixture.h"

namespace {

using audio::capture::AudioChunk;
using audio::capture::Cmd;
using namespace std::chrono_literals;
using test_support::FakeFamily;

// A recogniser that answers texts in turn ("text<n>" past them), counting
// the samples it was given; while a hold is set it waits for it.
struct FakeRecognizer {
    std::mutex mutex;
    std::vector<std::string> texts;
    std::vector<std::size_t> sample_counts;
    std::shared_future<void> hold;

    std::size_t calls() {
        std::lock_guard lock(mutex);
        return sample_counts.size();
    }
};

audio::capture::Recognizer recognizer_of(std::shared_ptr<FakeRecognizer> fake) {
    return [fake](config::AppServices&, std::span<const float> samples, const std::string&, events::EventSink*)
               -> utils::Result<commands::transcribe::TranscribeResultInternal> {
        std::shared_future<void> hold;
        std::string text;
        {
            std::lock_guard lock(fake->mutex);
            const std::size_t n = fake->sample_counts.size();
            fake->sample_counts.push_back(samples.size());
            text = n < fake->texts.size() ? fake->texts[n] : "text" + std::to_string(n);
            hold = fake->hold;
        }
        if (hold.valid()) hold.wait();
        return commands::transcribe::TranscribeResultInternal{text, "m", "Auto", 1, samples.size() / 16};
    };
}

// Waits until pred holds (at most 5 s).
template <class Pred>
bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

const std::vector<float> kVoice(512, 0.25f);
const std::vector<float> kSilence(512, 0.0f);
const std::vector<float> kBoom(512, 9.0f);  // the detector throws
constexpr std::size_t kBlock = 512;

// One audio loop at 16 kHz (a chunk is a block) over an amplitude detector,
// a fake recogniser and a model manager whose global model "m" loads on the
// test-only family. The model file's name decides the road: its head cannot
// be read, so the probe guesses from the name ("parakeet" streams).
class AudioLoopTest : public ::testing::Test {
protected:
    void start_loop(bool streaming_model = false, bool streaming_mode = true) {
        const std::string file = models.file(streaming_model ? "parakeet-live.gguf" : "plain.gguf");
        models.scanned = {test_support::FakeModels::preset("m", {}, file)};
        test_support::set_global_model(*services, "m");
        auto options = models.options();
        options.loader = test_support::fake_family_loader(load_gate);
        {
            auto guard = services->model_manager->lock();
            (*guard)->emplace(services->settings, std::move(options));
        }
        auto owned = std::make_unique<test_support::AmplitudeDetector>();
        detector_fake = owned.get();
        **mode->lock() = streaming_mode;
        expect_mode = streaming_mode;
        expect_stream = streaming_model;
        launch(16000, std::move(owned), recognizer_of(recognizer));
    }

    // Starts run_consumer on its own thread over the fixture's records.
    void launch(std::uint32_t rate, std::unique_ptr<audio::vad::VoiceActivityDetector> owned,
                audio::capture::Recognizer recognize) {
        detector = std::make_shared<locks::Mutex<std::unique_ptr<audio::vad::VoiceActivityDetector>>>(std::move(owned));
        audio::capture::LoopContext context;
        context.recognition.services = services;
        context.recognition.events = sink;
        context.recognition.preview_text = preview;
        context.recognition.recognize = std::move(recognize);
        context.streaming_mode = mode;
        auto [chunk_tx, chunk_rx] = audio::capture::chunk_channel();
        auto [cmd_tx, cmd_rx] = audio::capture::command_channel();
        chunks = chunk_tx;
        commands = cmd_tx;
        loop = std::thread(audio::capture::run_consumer, rate, detector, std::move(chunk_rx), std::move(cmd_rx),
                           std::move(context), paused, timing);
    }

    void end_loop() {
        if (load_release.joinable()) load_release.join();
        (void)commands.send(Cmd{Cmd::Shutdown{}});
        (void)chunks.send(AudioChunk{AudioChunk::Samples{kSilence}});
        if (loop.joinable()) loop.join();
    }
    void TearDown() override { end_loop(); }

    // Between the cases of a table: a new loop, log, recogniser and events.
    void next_case() {
        end_loop();
        log.emplace("audio::capture");
        recording = false;
        recognizer = std::make_shared<FakeRecognizer>();
        sink->clear();
        *load_gate = nullptr;
        FakeFamily::control() = {};
    }

    void send(const std::vector<float>& block, int n = 1) {
        for (int i = 0; i < n; ++i) ASSERT_TRUE(chunks.send(AudioChunk{AudioChunk::Samples{block}}).ok());
    }
    void voice(int n) { send(kVoice, n); }
    void end_marker() { ASSERT_TRUE(chunks.send(AudioChunk{AudioChunk::End{}}).ok()); }

    // A command takes effect after the next chunk. While recording, that
    // chunk is held in the detector until the command is queued, so the
    // command follows exactly that (recorded) block.
    void command(Cmd cmd, bool voiced_trigger = false) {
        if (!recording || detector_fake == nullptr) {
            ASSERT_TRUE(commands.send(std::move(cmd)).ok());
            send(voiced_trigger ? kVoice : kSilence);
            return;
        }
        send(test_support::held_block(voiced_trigger));
        ASSERT_TRUE(detector_fake->wait_held());
        ASSERT_TRUE(commands.send(std::move(cmd)).ok());
        detector_fake->release();
    }

    bool logged(spdlog::level::level_enum level, const std::string& line) { return log->has(level, line); }
    std::size_t count_logged(const std::string& line) {
        std::size_t n = 0;
        for (const auto& [level, text] : log->lines()) n += text == line ? 1 : 0;
        return n;
    }

    void start_recording() {
        const std::string line = "[Capture] Recording started (streaming_mode: " +
                                 std::string(expect_mode ? "true" : "false") +
                                 ", use_streaming_channel: " + (expect_stream ? "true" : "false") + ", scene: scene)";
        const std::size_t before = count_logged(line);
        command(Cmd{Cmd::Start{"scene"}});
        ASSERT_TRUE(eventually([&] { return count_logged(line) > before; })) << line;
        recording = true;
    }

    // Stop after a trigger block; drain_voice speech blocks follow it,
    // ended by an End marker.
    audio::capture::StopReplyReceiver stop(int drain_voice, bool voiced_trigger = true) {
        auto [reply, answer] = audio::capture::stop_reply_channel();
        command(Cmd{Cmd::Stop{std::move(reply)}}, voiced_trigger);
        recording = false;
        voice(drain_voice);
        end_marker();
        return std::move(answer);
    }

    // Silent blocks until pred holds: results are taken between chunks.
    template <class Pred>
    bool pump_until(Pred pred) {
        return eventually([&] {
            send(kSilence);
            return pred();
        });
    }

    std::string preview_text() { return **preview->lock(); }

    std::vector<std::string> event_names() {
        std::vector<std::string> names;
        for (const auto& event : sink->events()) {
            if (event.name != "vad-status") names.push_back(event.name);
        }
        return names;
    }

    std::optional<test_support::CapturedLogger> log{std::in_place, "audio::capture"};
    FakeFamily family;
    test_support::FakeModels models;
    std::shared_ptr<config::AppServices> services = std::make_shared<config::AppServices>();
    test_support::LoadGate load_gate = test_support::make_load_gate();
    std::thread load_release;
    std::shared_ptr<test_support::RecordingSink> sink = std::make_shared<test_support::RecordingSink>();
    std::shared_ptr<locks::Mutex<std::string>> preview = std::make_shared<locks::Mutex<std::string>>();
    std::shared_ptr<locks::Mutex<bool>> mode = std::make_shared<locks::Mutex<bool>>(true);
    std::shared_ptr<FakeRecognizer> recognizer = std::make_shared<FakeRecognizer>();
    audio::capture::PausedFlag paused = audio::capture::make_paused();
    audio::capture::LoopTiming timing{.chunk_timeout = 3s,
                                      .finalize_timeout = 3s,
                                      .stop_wait = 3s,
                                      .final_wait_factor = 2.0,
                                      .drain = 500ms,
                                      .poll = 5ms};
    audio::vad::SharedDetector detector;
    test_support::AmplitudeDetector* detector_fake = nullptr;
    audio::capture::ChunkSender chunks;
    audio::capture::CmdSender commands;
    std::thread loop;
    bool expect_mode = true;
    bool expect_stream = false;
    bool recording = false;  // the loop is taken to record
};

// Segmented: the open segment's final is queued at Stop, its result
// delivered, "streaming-recording-stopped" sent, the drain's speech
// answered, and only then the engine session recreated.
TEST_F(AudioLoopTest, StopFinishesRecognitionAnswersThenRecreatesTheSession) {
    recognizer->texts = {"hello"};
    test_support::CapturedLogger engine_log;  // the back end logs on the default logger
    start_loop();
    {
        auto guard = services->model_manager->lock();
        ASSERT_TRUE((**guard)->get_or_load_model("scene").ok());
    }
    start_recording();
    voice(3);
    {
        // While the test holds the model manager, the session cannot be recreated.
        auto guard = services->model_manager->lock();
        auto reply = stop(1).recv();
        ASSERT_TRUE(reply.ok());
        EXPECT_TRUE(reply->complete);
        EXPECT_EQ(reply->samples.size(), kBlock) << "only the drained block's speech is left";
        EXPECT_EQ(preview_text(), "hello");
        EXPECT_EQ(event_names(), (std::vector<std::string>{"streaming-final-update", "transcription-result",
                                                           "streaming-recording-stopped"}));
        EXPECT_FALSE(logged(spdlog::level::info, "Recording stopped"));
        EXPECT_FALSE(engine_log.has(spdlog::level::info, "[TonveraBackend] Recreating session..."));
    }
    ASSERT_TRUE(eventually([&] { return logged(spdlog::level::info, "Recording stopped"); }));
    EXPECT_TRUE(engine_log.has(spdlog::level::info, "[TonveraBackend] Recreating session..."));
    ASSERT_EQ(recognizer->calls(), 1u);
    EXPECT_EQ(recognizer->sample_counts[0], 4 * kBlock);
    EXPECT_TRUE(logged(spdlog::level::info, "[Partial/Final] Stop: queued final recognition, index=0, version=1, "
                                            "buffer_len=2048"));
}

// Stop waits for the finals up to stop_wait plus twice their audio: a
// final slower than stop_wait alone still reaches the preview text; one
// past the limit makes the answer incomplete.
TEST_F(AudioLoopTest, StopWaitsForTheFinalsAccordingToTheirAudio) {
    struct Case {
        double factor;  // 7 blocks of audio: 0.224 s
        bool complete;
    };
    for (const Case c : {Case{2.0, true}, Case{0.0, false}}) {
        SCOPED_TRACE(c.factor);
        next_case();
        timing.stop_wait = 100ms;
        timing.final_wait_factor = c.factor;
        std::promise<void> release;
        recognizer->hold = release.get_future().share();
        recognizer->texts = {"slow"};
        start_loop();
        start_recording();
        voice(6);
        auto answer = stop(0);
        std::thread releaser([&] {
            std::this_thread::sleep_for(250ms);
            release.set_value();
        });
        auto reply = answer.recv();
        releaser.join();
        ASSERT_TRUE(reply.ok());
        EXPECT_EQ(reply->complete, c.complete);
        if (c.complete) {
            EXPECT_EQ(preview_text(), "slow");
        } else {
            EXPECT_TRUE(logged(spdlog::level::warn,
                               "[Stop] Timeout waiting for recognition tasks: queue_size=0, active_threads=1"));
        }
    }
}

// At Stop only the partial already running and the final are recognised.
TEST_F(AudioLoopTest, StopRunsTheFinalNotTheWaitingPartials) {
    std::promise<void> release;
    recognizer->hold = release.get_future().share();
    start_loop();
    start_recording();
    voice(16);  // a partial at 8 blocks (running, held), another at 16 (waiting)
    ASSERT_TRUE(eventually([&] { return recognizer->calls() == 1; }));
    auto answer = stop(0);
    ASSERT_TRUE(eventually([&] {
        return logged(spdlog::level::info,
                      "[Capture] Stop command received, streaming_mode: true, use_streaming_channel: false");
    }));
    release.set_value();
    auto reply = answer.recv();
    ASSERT_TRUE(reply.ok());
    ASSERT_EQ(recognizer->calls(), 2u) << "the held partial and the final";
    EXPECT_EQ(recognizer->sample_counts[1], 17 * kBlock);
    EXPECT_EQ(preview_text(), "text1");
}

// Neither road (a model that cannot stream, streaming mode off at Start or
// switched off): nothing is recognised while recording, and the gated
// speech is recognised once before Stop answers.
TEST_F(AudioLoopTest, WithoutARoadTheRecordingIsRecognisedOnceAtStop) {
    for (const bool switched_off : {false, true}) {
        SCOPED_TRACE(switched_off);
        next_case();
        recognizer->texts = {"once"};
        start_loop(false, switched_off);
        start_recording();
        if (switched_off) command(Cmd{Cmd::SetStreamingMode{false}}, true);
        voice(switched_off ? 2 : 3);
        auto reply = stop(1).recv();
        ASSERT_TRUE(reply.ok());
        EXPECT_TRUE(reply->complete);
        EXPECT_EQ(reply->samples.size(), 5 * kBlock) << "every gated sample of the recording";
        ASSERT_EQ(recognizer->calls(), 1u);
        EXPECT_EQ(recognizer->sample_counts[0], 5 * kBlock);
        EXPECT_EQ(preview_text(), "once");
        EXPECT_TRUE(sink->named("streaming-recording-stopped").empty());
        if (switched_off) {
            EXPECT_TRUE(logged(spdlog::level::info, "Streaming mode set to: false"));
        }
    }
}

// A result of a cancelled recording reaches neither the next recording's
// preview text nor its events.
TEST_F(AudioLoopTest, CancelThenStartLeavesNoStaleText) {
    std::promise<void> release;
    recognizer->hold = release.get_future().share();
    recognizer->texts = {"stale"};
    start_loop();
    start_recording();
    voice(8);  // a partial is running
    ASSERT_TRUE(eventually([&] { return recognizer->calls() == 1; }));
    command(Cmd{Cmd::Cancel{}});  // the silent trigger ends the segment: its final waits
    recording = false;
    ASSERT_TRUE(eventually([&] { return logged(spdlog::level::info, "Recording cancelled, all data discarded"); }));
    EXPECT_EQ(sink->named("vad-status").back().payload, R"({"isVoice":false})");
    EXPECT_EQ(sink->named("streaming-recording-stopped").size(), 1u);
    {
        std::lock_guard lock(recognizer->mutex);
        recognizer->hold = {};
    }
    start_recording();
    release.set_value();
    ASSERT_TRUE(pump_until([&] {
        return logged(spdlog::level::debug, "[Partial/Final] Dropped a result of an earlier recording: index=0, "
                                            "version=1");
    }));
    auto reply = stop(0, false).recv();
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(preview_text(), "");
    EXPECT_EQ(recognizer->calls(), 1u) << "the cancelled final never ran";
    EXPECT_TRUE(sink->named("streaming-partial-update").empty());
}

// A second Start restarts the recording: preview text, segments and
// counters begin again.
TEST_F(AudioLoopTest, ASecondStartRestartsTheRecording) {
    recognizer->texts = {"first", "second"};
    start_loop();
    start_recording();
    voice(2);
    ASSERT_TRUE(pump_until([&] { return preview_text() == "first"; }));
    start_recording();
    EXPECT_EQ(preview_text(), "");
    EXPECT_EQ(detector_fake->resets.load(), 2);
    voice(1);
    auto reply = stop(0).recv();
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(preview_text(), "second");
    const auto finals = sink->named("streaming-final-update");
    ASSERT_EQ(finals.size(), 2u);
    EXPECT_NE(finals[1].payload.find(R"("segmentIndex":0,"version":1)"), std::string::npos) << finals[1].payload;
}

// The loop ends after chunk_timeout without a chunk, and when the chunk
// queue closes; End markers keep it alive.
TEST_F(AudioLoopTest, TheLoopEndsWithoutChunksNotOnEndMarkers) {
    timing.chunk_timeout = 150ms;
    start_loop();
    for (int i = 0; i < 6; ++i) {
        end_marker();
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(logged(spdlog::level::err, "Audio stream timeout after 150ms - stream may be dead"));
    loop.join();
    EXPECT_TRUE(logged(spdlog::level::err, "Audio stream timeout after 150ms - stream may be dead"));
    EXPECT_FALSE(commands.send(Cmd{Cmd::SetStreamingMode{true}}).ok()) << "its queues closed";

    next_case();
    start_loop();
    chunks = {};
    loop.join();
    EXPECT_TRUE(logged(spdlog::level::info, "Audio stream disconnected"));
}

// A detector that throws, or a poisoned detector lock, ends the loop with
// an error line; the Stop waiting behind it sees its reply channel close.
TEST_F(AudioLoopTest, ADetectorFailureEndsTheLoop) {
    for (const bool poisoned : {false, true}) {
        SCOPED_TRACE(poisoned);
        next_case();
        start_loop();
        start_recording();
        if (poisoned) test_support::poison(*detector);
        auto [reply, answer] = audio::capture::stop_reply_channel();
        ASSERT_TRUE(commands.send(Cmd{Cmd::Stop{std::move(reply)}}).ok());
        // The throwing block, or any block on the poisoned lock, ends the loop.
        (void)chunks.send(AudioChunk{AudioChunk::Samples{poisoned ? kVoice : kBoom}});
        EXPECT_FALSE(answer.recv().ok());
        loop.join();
        EXPECT_TRUE(logged(spdlog::level::err, poisoned ? "[Capture] Audio loop ended: Failed to lock voice detector: "
                                                          "poisoned lock: another task failed inside"
                                                        : "[Capture] Audio loop failed: detector broke"));
    }
}

// The live road: the stream's text is shown while recording and its final
// text becomes the preview text; the recogniser is never asked.
TEST_F(AudioLoopTest, ALiveStreamFillsThePreviewText) {
    FakeFamily::control().hypotheses = {"a", "ab", "abc", "abcd"};
    FakeFamily::control().final_text = "abcd e";
    start_loop(true);
    start_recording();
    voice(3);
    auto reply = stop(1).recv();
    ASSERT_TRUE(reply.ok());
    EXPECT_TRUE(reply->complete);
    EXPECT_EQ(reply->samples.size(), 5 * kBlock);
    EXPECT_EQ(preview_text(), "abcd e");
    EXPECT_EQ(recognizer->calls(), 0u);
    const auto updates = sink->named("streaming-text-update");
    ASSERT_EQ(updates.size(), 4u) << "one per block fed";
    EXPECT_NE(updates.back().payload.find(R"("displayText":"abcd")"), std::string::npos) << updates.back().payload;
    EXPECT_EQ(event_names().back(), "streaming-recording-stopped");
    EXPECT_TRUE(logged(spdlog::level::info, "[Capture] Stream worker thread joined"));
}

TEST_F(AudioLoopTest, CancelResetsTheLiveStream) {
    FakeFamily::control().hypotheses = {"a"};
    start_loop(true);
    start_recording();
    voice(1);
    ASSERT_TRUE(eventually([&] { return !sink->named("streaming-text-update").empty(); }));
    command(Cmd{Cmd::Cancel{}});
    recording = false;
    ASSERT_TRUE(eventually([&] { return logged(spdlog::level::info, "[Capture] Cancel: stream router cleared"); }));
    EXPECT_TRUE(logged(spdlog::level::info, "[Capture] Cancel: stream worker thread joined"));
    EXPECT_EQ(FakeFamily::control().resets, 2) << "Cancel's reset and the drop's";
    EXPECT_EQ(preview_text(), "");
}

// A live stream that ends without text (finalisation fails, the model
// cannot stream, or the worker is still loading when the wait runs out):
// the recording is recognised once so the preview text is filled.
TEST_F(AudioLoopTest, ALiveStreamWithoutTextFallsBackToOneRecognition) {
    struct Case {
        const char* name;
        int finalize_status;
        int begin_status;
        bool slow_load;
    };
    const Case cases[] = {
        {"finalize fails", 3, 0, false},
        {"cannot stream", 0, 3, false},
        {"finalize wait runs out", 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        FakeFamily::control().stream_finalize_status = c.finalize_status;
        FakeFamily::control().stream_begin_status = c.begin_status;
        timing.finalize_timeout = 100ms;
        if (c.slow_load) {
            *load_gate = std::make_unique<std::promise<void>>();
            load_release = std::thread([gate = load_gate] {
                std::this_thread::sleep_for(400ms);
                (*gate)->set_value();
            });
        }
        recognizer->texts = {"fallback"};
        start_loop(true);
        start_recording();
        voice(2);
        auto reply = stop(0).recv();
        ASSERT_TRUE(reply.ok());
        EXPECT_TRUE(reply->complete);
        EXPECT_EQ(preview_text(), "fallback");
        ASSERT_EQ(recognizer->calls(), 1u);
        EXPECT_EQ(recognizer->sample_counts[0], 3 * kBlock);
        if (c.slow_load) {
            EXPECT_TRUE(logged(spdlog::level::err, "[Capture] Stream finalize timeout: timed out waiting on channel"));
        }
    }
}

// The finals' texts, in order, without the empty ones.
std::vector<std::string> final_texts(const test_support::RecordingSink& sink) {
    std::vector<std::string> texts;
    for (const auto& event : sink.named("streaming-final-update")) {
        const auto at = event.payload.find(R"("text":")");
        const auto end = event.payload.find('"', at + 8);
        if (at == std::string::npos || end == std::string::npos) continue;
        const std::string text = event.payload.substr(at + 8, end - at - 8);
        if (!text.empty()) texts.push_back(text);
    }
    return texts;
}

// The loop over the real engine: segmented recognition on the planted
// sensevoice model, fed as a 48 kHz device delivers.
class AudioLoopEngineTest : public AudioLoopTest {
protected:
    void install_planted() {
        auto preset = presets::ModelPreset::asr_preset({.id = "planted", .name = "planted"});
        preset.quant_paths = {{"Q8_0", planted.write("loop-planted-Q8_0.gguf")}};
        (*services->settings->lock())->global_model_config.asr_model = {"planted", "Q8_0"};
        model_manager::install_model_manager(
            *services, {.loader = {}, .clock = {}, .sources = {
                .scan = [preset] { return std::vector<presets::ModelPreset>{preset}; },
                .catalogue = [] { return std::vector<presets::ModelPreset>{}; },
                .model_path = {}}});
    }

    // Device samples in 32-ms chunks of the device rate.
    void feed_device(const std::vector<float>& samples, std::size_t chunk) {
        for (std::size_t at = 0; at < samples.size(); at += chunk) {
            const std::size_t n = std::min(chunk, samples.size() - at);
            ASSERT_TRUE(chunks.send(AudioChunk{AudioChunk::Samples{{samples.begin() + at, samples.begin() + at + n}}}).ok());
        }
    }

    // Start, the audio, and Stop once the loop has taken the audio's blocks
    // (counted by blocks_seen); the answer.
    template <class Count>
    utils::Result<audio::capture::StopReply> record(const std::vector<float>& audio, std::size_t chunk,
                                                    Count blocks_seen) {
        const std::vector<float> silent(chunk, 0.0f);
        EXPECT_TRUE(commands.send(Cmd{Cmd::Start{"scene"}}).ok());
        feed_device(silent, chunk);
        feed_device(audio, chunk);
        const int blocks = static_cast<int>(audio.size() / chunk);  // one 16 kHz block per chunk
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (blocks_seen() < blocks - 1 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        auto [reply, answer] = audio::capture::stop_reply_channel();
        EXPECT_TRUE(commands.send(Cmd{Cmd::Stop{std::move(reply)}}).ok());
        for (int i = 0; i < 3; ++i) feed_device(silent, chunk);
        end_marker();
        auto got = answer.recv_timeout(120s);
        if (!got) return std::move(got).take_error();
        if (!*got) return utils::fail("no answer");
        return std::move(**got);
    }

    test_support::PlantedModel planted;
};

std::vector<float> tone_at(float hz, float seconds, std::uint32_t rate) {
    std::vector<float> pcm(static_cast<std::size_t>(seconds * static_cast<float>(rate)));
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = 0.3f * std::sin(2.0f * test_support::k_pi * hz * static_cast<float>(i) / static_cast<float>(rate));
    }
    return pcm;
}

std::vector<float> silence_at(float seconds, std::uint32_t rate) {
    return std::vector<float>(static_cast<std::size_t>(seconds * static_cast<float>(rate)), 0.0f);
}

// Two tone bursts between silences: one final per burst, and their texts
// in the preview.
TEST_F(AudioLoopEngineTest, ToneBurstsAt48kHzGiveOneFinalEach) {
    install_planted();
    timing = {};
    // A slow, loaded machine must not turn the last recognition into a
    // time-out: this test is about the finals, not the stop's limit.
    timing.stop_wait = 120s;
    auto amplitude = std::make_unique<test_support::AmplitudeDetector>();
    auto* counted = amplitude.get();
    launch(48000, std::move(amplitude), commands::transcribe::transcribe_samples_internal);
    std::vector<float> audio = test_support::concat(silence_at(0.3f, 48000), tone_at(400.0f, 0.5f, 48000));
    audio = test_support::concat(std::move(audio), silence_at(0.5f, 48000));
    audio = test_support::concat(std::move(audio), tone_at(2500.0f, 0.5f, 48000));
    audio = test_support::concat(std::move(audio), silence_at(0.3f, 48000));
    auto reply = record(audio, 1536, [&] { return counted->calls.load(); });
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_TRUE(reply->complete);
    EXPECT_EQ(final_texts(*sink), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(preview_text(), "a b");
}

// Real Silero behind the smoothing detector on spoken sentences between
// silences: one final per sentence.
TEST_F(AudioLoopEngineTest, SileroCutsSpokenSentencesIntoOneFinalEach) {
    const char* source = std::getenv("TILOMA_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "TILOMA_SOURCE_DIR is set by CTest";
    auto silero = audio::silero::SileroVad::create(std::string(source) + "/resources/models/silero_vad_v6.2.1_16k.onnx",
                                                   0.5f, 0.35f);
    ASSERT_TRUE(silero.ok()) << silero.error();
    // The sentence twice, each after a second of low noise, then silence.
    auto spoken = test_support::spoken_with_pauses("The quick brown fox jumps over the lazy dog.", 2);
    ASSERT_TRUE(spoken.ok()) << spoken.error();
    const std::vector<float> audio = test_support::concat(std::move(*spoken), silence_at(1.5f, 16000));
    timing = {};
    timing.stop_wait = 120s;
    auto counting = std::make_unique<test_support::CountingDetector>(
        std::make_unique<audio::vad::SmoothedVad>(std::move(*silero)));
    auto* counted = counting.get();
    launch(16000, std::move(counting), recognizer_of(recognizer));
    auto reply = record(audio, 512, [&] { return counted->calls.load(); });
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(sink->named("streaming-final-update").size(), 2u);
}

}  // namespace
