#pragma once
// The audio loop of one open capture: device chunks to 16 kHz blocks, the
// voice-detector gate, live or segmented recognition of a recording, and
// the capture's commands.

#include <chrono>
#include <cstdint>
#include <memory>

#include "audio/capture_messages.h"
#include "audio/recognition_task.h"
#include "audio/vad.h"
#include "locks/mutex.h"

namespace audio::capture {

// The loop's waits; tests shorten them.
struct LoopTiming {
    // No chunk for this long: the device is taken for dead.
    std::chrono::steady_clock::duration chunk_timeout = std::chrono::seconds(5);
    // Stop's wait for the live stream's final text.
    std::chrono::steady_clock::duration finalize_timeout = std::chrono::seconds(30);
    // Stop's wait for the last recognition tasks: this much, plus
    // final_wait_factor × the audio of the finals still to come.
    std::chrono::steady_clock::duration stop_wait = std::chrono::seconds(10);
    double final_wait_factor = 2.0;
    // Stop takes what the device still delivers for this long.
    std::chrono::steady_clock::duration drain = std::chrono::milliseconds(50);
    // Stop's poll for results.
    std::chrono::steady_clock::duration poll = std::chrono::milliseconds(50);
};

// What the loop reaches outside itself. Empty members are records that are
// not there; the steps that need them are skipped.
struct LoopContext {
    // Services, events, the preview text and the recogniser of the tasks.
    RecognitionContext recognition;
    // The application's streaming-mode field, read at Start.
    std::shared_ptr<locks::Mutex<bool>> streaming_mode;
};

// The body of the capture worker's loop, after the input stream started.
// Lives until Shutdown, a closed chunk queue or no chunk for chunk_timeout.
// Never throws: a failure (resampler, poisoned detector lock) ends the loop
// with an error line; the queues close when it returns and an unanswered
// Stop sees its reply channel closed.
void run_consumer(std::uint32_t device_rate, vad::SharedDetector detector, ChunkReceiver chunks,
                  CmdReceiver commands, LoopContext context, PausedFlag paused, LoopTiming timing = {});

}  // namespace audio::capture
