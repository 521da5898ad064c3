// start_vad_recording on a warm capture (detector loaded, device closed)
// against a PulseAudio server of its own (the null sink's monitor as the
// default source, silence playing into the sink), through PortAudio: the time to
// "recording-started", and from there to the first chunk of device audio
// that reaches the capture's loop.
//
//   build/bench/bench/recording_bench [runs]   (default 20)

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/app_handle.h"
#include "audio/capture.h"
#include "audio/portaudio_input.h"
#include "commands/recording.h"
#include "support/amplitude_detector.h"
#include "support/pulse_session.h"
#include "support/scoped_env.h"
#include "timing.h"

namespace {

using Clock = std::chrono::steady_clock;
using audio::capture::Cmd;

// Notes when "recording-started" is sent.
struct StartedSink : events::EventSink {
    // A repeated event overwrites the time, so the latest one since main's reset counts; other
    // event names are accepted and dropped.
    utils::Result<void> emit(std::string_view name, const json::Value&) override {
        if (name == "recording-started") started = Clock::now();
        return {};
    }
    utils::Result<void> emit_to(std::string_view, std::string_view, const json::Value&) override { return {}; }
    // Empty until the event arrives. Main clears it before each start, and a run that leaves it
    // empty gives no sample.
    std::optional<Clock::time_point> started;
};

// A loop that notes its first device chunk after Start and answers Stop empty.
struct FirstChunk {
    // Held by the loop while it stamps `at` and by main while it polls for it, as the two run on
    // different threads.
    std::mutex mutex;
    std::optional<Clock::time_point> at;
};

// The returned loop holds its own shared_ptr to the record, so the record lives as long as the
// loop does, whatever main releases first.
audio::capture::Consumer first_chunk_loop(std::shared_ptr<FirstChunk> first) {
    return [first](std::uint32_t, audio::vad::SharedDetector, audio::capture::ChunkReceiver chunks,
                   audio::capture::CmdReceiver commands, audio::capture::PausedFlag) {
        bool started = false;
        while (true) {
            // Commands are drained before each wait for audio, so a queued Start takes effect
            // before the next chunk is judged. The result has two layers: a failed receive ends
            // this inner loop, and a success holding nothing means the queue is empty.
            while (auto command = commands.try_recv()) {
                if (!*command) break;
                auto& value = (**command).value;
                if (std::holds_alternative<Cmd::Start>(value)) started = true;
                if (auto* stop = std::get_if<Cmd::Stop>(&value)) (void)stop->reply.send({});
                if (std::holds_alternative<Cmd::Shutdown>(value)) return;
            }
            // The short timeout bounds how long a command waits when no audio flows. A timeout
            // comes back as a success without a chunk and goes round again; an error ends the
            // loop.
            auto chunk = chunks.recv_timeout(std::chrono::milliseconds(1));
            if (!chunk) return;
            // Chunks received before Start, and those that hold no Samples, are taken off the
            // queue without being timed.
            if (*chunk && started && std::holds_alternative<audio::capture::AudioChunk::Samples>((**chunk).value)) {
                std::lock_guard lock(first->mutex);
                if (!first->at) first->at = Clock::now();
            }
        }
    };
}

// Keeps the fraction: 1,500 microseconds give 1.5, where a cast to whole milliseconds would give
// 1.
double ms(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
    test_support::PulseSession pulse;
    if (!pulse.started() || !pulse.play_silence()) {
        std::fprintf(stderr, "PulseAudio cannot start: %s\n", pulse.error().c_str());
        return 1;
    }
    pulse.enter();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the player connects
    char home[] = "/tmp/tiloma-bench-XXXXXX";
    // mkdtemp fills in the X's in place, so the path has to be a writable array.
    if (::mkdtemp(home) == nullptr) return 1;
    test_support::ScopedEnv env_home("HOME", home);

    auto sink = std::make_shared<StartedSink>();
    auto first = std::make_shared<FirstChunk>();
    app::AppHandle handle;
    handle.state = std::make_shared<app::AppState>();
    handle.events = sink;
    handle.capture = std::make_shared<audio::capture::CaptureSetup>();
    handle.capture->host = audio::input::portaudio_host();
    handle.capture->loop = first_chunk_loop(first);
    // The path argument is ignored: each detector is the test one, so no detection model is read
    // here.
    handle.capture->make_detector = [](const std::string&) -> utils::Result<std::unique_ptr<audio::vad::VoiceActivityDetector>> {
        return std::unique_ptr<audio::vad::VoiceActivityDetector>(std::make_unique<test_support::AmplitudeDetector>());
    };
    if (auto warm = commands::recording::preinit_audio_capture(handle); !warm) {
        std::fprintf(stderr, "preinit: %s\n", warm.error().c_str());
        return 1;
    }

    std::vector<double> to_started, to_chunk;
    // One pass more than asked for: 20 runs make 21 starts, of which pass 0 is not counted.
    for (int run = 0; run <= runs; ++run) {
        sink->started.reset();
        first->at.reset();
        const auto begin = Clock::now();
        if (auto started = commands::recording::start_vad_recording(handle, "bench"); !started) {
            std::fprintf(stderr, "start: %s\n", started.error().c_str());
            return 1;
        }
        std::optional<Clock::time_point> chunk_at;
        // Polling in 200 microsecond steps does not coarsen the result, because the loop stamps
        // the chunk itself. The lock is taken after the sleep, so the loop is not held up
        // meanwhile.
        for (int i = 0; i < 15000 && !chunk_at; ++i) {  // at most about 3 s
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            std::lock_guard lock(first->mutex);
            chunk_at = first->at;
        }
        (void)commands::recording::stop_vad_recording(handle);
        // A pass without the event or without a chunk is left out of both lists, so they stay the
        // same length and the printed count can be below the number asked for.
        if (run == 0 || !sink->started || !chunk_at) continue;  // the first run warms PortAudio
        to_started.push_back(ms(*sink->started - begin));
        // The two spans meet at the event: with the event 12 ms after begin and the chunk at 30
        // ms, the samples are 12 and 18.
        to_chunk.push_back(ms(*chunk_at - *sink->started));
    }
    const auto started = bench::stats(to_started);
    const auto chunk = bench::stats(to_chunk);
    std::printf("runs %zu\nstart -> recording-started: min %.2f ms, median %.2f ms\n"
                "recording-started -> first chunk: min %.2f ms, median %.2f ms\n",
                to_started.size(), started.min, started.median, chunk.min, chunk.median);
    return 0;
}
