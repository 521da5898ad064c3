/*
 * Drives the microphone capture kept in the state's audio_capture slot: start opens and runs it,
 * stop ends and closes it but leaves the object for reuse, cancel closes and destroys it. These
 * three hold the slot's lock from their first look at the capture until they return, so they
 * cannot overlap while working on it. The is_recording flag is written under that lock too. An
 * event that cannot be sent is only logged, while a failing lock or capture call mostly ends the
 * command with its error text.
 */
#include "commands/recording.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <utility>

#include "audio/capture.h"
#include "config/settings.h"
#include "events/event_sink.h"
#include "recording/capture_slot.h"

namespace commands::recording {

namespace {

using Clock = std::chrono::steady_clock;
using audio::capture::Cmd;

constexpr const char* kNoActiveRecording = "No active recording";
constexpr const char* kNoAudioRecorded = "No audio recorded";

std::shared_ptr<spdlog::logger> logger() { return spdlog::default_logger(); }

long long epoch_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Measured on the steady clock, so a change of the system time cannot distort a duration. epoch_ms
// reads the system clock instead and serves as the absolute stamp in the log.
long long since_ms(Clock::time_point begin) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
}

utils::Error missing_state() { return utils::fail("application state not available"); }

// Holds the field's lock for the assignment alone. When the lock fails, its error is returned and
// the field keeps its old value.
template <class T>
utils::Result<void> store(locks::Mutex<T>& field, T value) {
    auto guard = field.lock();
    if (!guard) return std::move(guard).take_error();
    **guard = std::move(value);
    return {};
}

// segmentTranscribe of a fresh read of config.json; true when it cannot be read.
bool segment_transcribe() {
    auto loaded = config::load_config();
    return loaded ? loaded->config.segment_transcribe : true;
}

// A capture without a command sender counts as success with nothing sent; only a failed send is an
// error.
utils::Result<void> send_streaming_mode(const audio::capture::AudioCapture& capture, bool enabled) {
    if (!capture.cmd_tx()) return {};
    if (auto sent = capture.cmd_tx()->send(Cmd{Cmd::SetStreamingMode{enabled}}); !sent) {
        return utils::fail("Failed to set streaming mode: " + sent.error());
    }
    return {};
}

// Sends the event with a null payload and returns nothing, so a lost event cannot fail the
// command. A handle without an event sink takes the same path as a failed send, with "no event
// sink" as its text. The caller picks the level of the failure line: start passes warn, cancel
// passes err.
void emit_logged(const app::AppHandle& handle, std::string_view name, std::string_view sent_line,
                 std::string_view failed_line, spdlog::level::level_enum failed_level) {
    const auto log = logger();
    auto sent = handle.events ? events::send(*handle.events, name, json::Value(nullptr))
                              : utils::Result<void>(utils::fail("no event sink"));
    if (sent) {
        log->info("{}", sent_line);
    } else {
        log->log(failed_level, "{}{}", failed_line, sent.error());
    }
}

}  // namespace

utils::Result<void> start_vad_recording(const app::AppHandle& handle, const std::string& scene_id) {
    const auto log = logger();
    const auto begin = Clock::now();
    log->info("[TIMING] [Main] start_vad_recording 命令入口 - at: {}ms (from start: 0ms)", epoch_ms());
    // Resolved on every start, also when an existing capture is reused, so an error here ends the
    // command before the state is touched.
    auto path = ::recording::vad_model_path();
    if (!path) return std::move(path).take_error();
    log->info("[TIMING] [Main] 获取 VAD 模型路径后 - elapsed: {}ms", since_ms(begin));
    // Read before the slot is locked, so the file access does not keep other commands waiting for
    // the capture.
    const bool segmented = segment_transcribe();
    log->info("Segment transcription enabled: {}", segmented);
    if (!handle.state) return missing_state();

    auto slot = handle.state->audio_capture.lock();
    if (!slot) return std::move(slot).take_error();
    auto& capture = **slot;
    log->info("[TIMING] [Main] 获取/创建 AudioCapture 前 - elapsed: {}ms", since_ms(begin));
    // A capture left in the slot is reused, and the model path matters only when a new one is
    // built. The slot is filled only after new_capture succeeded, so a failure leaves it empty.
    if (!capture) {
        auto created = ::recording::new_capture(handle, *path);
        if (!created) return std::move(created).take_error();
        capture = std::move(*created);
    }
    log->info("[TIMING] [Main] 获取/创建 AudioCapture 后 - elapsed: {}ms", since_ms(begin));
    // Goes out before open(), so listeners may hear it and then get no recording-started event
    // when a later step fails.
    emit_logged(handle, "microphone-initializing", "[TIMING] Emitted microphone-initializing event",
                "[TIMING] Failed to emit microphone-initializing event: ", spdlog::level::warn);

    log->info("[TIMING] [Main] 调用 capture.open() 前 - elapsed: {}ms", since_ms(begin));
    const auto open_begin = Clock::now();
    if (auto opened = capture->open(); !opened) {
        // The next start builds a new capture and loads the model again.
        capture.reset();
        return utils::fail("Failed to open microphone: " + opened.error());
    }
    log->info("[TIMING] [Main] 调用 capture.open() 后 - elapsed: {}ms (open耗时: {}ms)", since_ms(begin),
              since_ms(open_begin));
    // Enabling is sent ahead of start(), disabling only after it. The value comes from config.json
    // as read above, not from the state's streaming_mode field.
    if (segmented) {
        if (auto sent = send_streaming_mode(*capture, true); !sent) return sent;
    }

    log->info("[TIMING] [Main] 调用 capture.start() 前 - elapsed: {}ms", since_ms(begin));
    const auto start_begin = Clock::now();
    if (auto started = capture->start(scene_id); !started) {
        return utils::fail("Failed to start recording: " + started.error());
    }
    log->info("[TIMING] [Main] 调用 capture.start() 后 - elapsed: {}ms (start耗时: {}ms)", since_ms(begin),
              since_ms(start_begin));
    // Start takes its mode from the state's streaming-mode field, so a
    // recording without segments is asked for after it: no partial texts,
    // and the loop recognises the whole recording once at stop.
    if (!segmented) {
        if (auto sent = send_streaming_mode(*capture, false); !sent) return sent;
    }

    // Set only once the capture runs, with the slot still locked. A stop or cancel waiting for the
    // slot therefore clears the flag after this line and cannot be overwritten by it.
    if (auto set = store(handle.state->is_recording, true); !set) return set;
    emit_logged(handle, "recording-started", "[TIMING] Emitted recording-started event",
                "[TIMING] Failed to emit recording-started event: ", spdlog::level::warn);
    log->info("[TIMING] [Main] VAD recording started successfully (总耗时: {}ms, streaming: {})", since_ms(begin),
              segmented);
    return {};
}

// The reply is judged last: the microphone is closed and is_recording cleared before missing texts
// or an empty recording are reported. Those two errors therefore still leave the recording ended.
// The capture object stays in the slot, closed, for the next start.
utils::Result<void> stop_vad_recording(const app::AppHandle& handle) {
    const auto log = logger();
    log->info("[Capture] Stopping VAD recording...");
    if (!handle.state) return missing_state();
    // The guard ends with the if statement, so this lock is not held together with the slot's
    // lock. A lock that fails leaves false, and the recording is then judged by its sample count.
    bool streaming_mode = false;
    if (auto mode = handle.state->streaming_mode.lock()) streaming_mode = **mode;
    log->info("[Capture] streaming_mode: {}", streaming_mode);

    auto slot = handle.state->audio_capture.lock();
    if (!slot) return std::move(slot).take_error();
    auto& capture = **slot;
    // A closed capture (pre-initialised, or stopped before) has no recording either.
    if (!capture || !capture->is_open()) return utils::fail(kNoActiveRecording);

    log->info("[Capture] Calling capture.stop()...");
    auto reply = capture->stop();
    if (!reply) return utils::fail("Failed to stop recording: " + reply.error());
    // Counted now because the reply is moved into stop_samples below, while the count is still
    // needed after that.
    const std::size_t count = reply->samples.size();
    log->info("[Capture] capture.stop() returned {} samples", count);
    // The duration counts 16000 samples to a second, and the shift divides by 262144 and drops the
    // fraction. For example, 480000 samples are logged as 30.00s and ~1 MB, and 80000 samples as
    // 5.00s and ~0 MB.
    log->info("[Capture] Audio stats: {:.2f}s duration, ~{} MB memory", static_cast<double>(count) / 16000.0,
              count >> 18);

    if (auto closed = capture->close(); !closed) return utils::fail("Failed to close microphone: " + closed.error());
    log->info("[Capture] Microphone stream closed");
    if (auto cleared = store(handle.state->is_recording, false); !cleared) return cleared;
    log->info("[Capture] is_recording flag set to false");

    // A recording whose last texts did not come in time is not answered
    // as a success.
    if (auto samples = audio::capture::stop_samples(std::move(*reply)); !samples) return std::move(samples).take_error();
    // In streaming mode a recording of zero samples is still a success; otherwise it is an error.
    // The samples themselves are not handed to the caller in either case.
    if (streaming_mode) {
        log->info("[Capture] Streaming mode: audio already processed");
        return {};
    }
    if (count == 0) return utils::fail(kNoAudioRecorded);
    log->info("[Capture] Recording stopped successfully");
    return {};
}

// Works without a recording too: with an empty slot the flag and the preview are still reset and
// both events are sent. Only a missing state or a failing lock makes it fail.
utils::Result<void> cancel_recording(const app::AppHandle& handle) {
    const auto log = logger();
    log->info("[Capture] Cancelling VAD recording...");
    if (!handle.state) return missing_state();
    auto slot = handle.state->audio_capture.lock();
    if (!slot) return std::move(slot).take_error();
    auto& capture = **slot;
    if (capture) {
        log->info("[Capture] Cancelling recording and discarding samples...");
        // Cancelling goes by command rather than through capture->stop(), so no samples come back
        // here. The results of the send and of close() are ignored, because the capture is
        // destroyed whatever they say.
        if (capture->cmd_tx()) (void)capture->cmd_tx()->send(Cmd{Cmd::Cancel{}});
        (void)capture->close();
        log->info("[Capture] Recording cancelled and microphone closed");
    } else {
        log->info("[Capture] No active recording to cancel");
    }
    // The next start or pre-initialisation builds a new capture.
    capture.reset();

    // Each store takes and releases its own lock. The first one that fails ends the command, and
    // then neither event is sent, although the capture is already gone.
    if (auto cleared = store(handle.state->is_recording, false); !cleared) return cleared;
    log->info("[Capture] is_recording flag set to false");
    if (auto cleared = store(handle.state->preview_text, std::string()); !cleared) return cleared;
    if (auto cleared = store(handle.state->preview_visible, false); !cleared) return cleared;
    emit_logged(handle, "recording-cancelled", "[Capture] Emitted recording-cancelled event",
                "[Capture] Failed to emit recording-cancelled event: ", spdlog::level::err);
    // Sent whether or not the previous event went out.
    emit_logged(handle, "preview-window-hide", "[Capture] Emitted preview-window-hide event",
                "[Capture] Failed to emit preview-window-hide event: ", spdlog::level::err);
    log->info("[Capture] Recording cancelled successfully");
    return {};
}

// The field is written before the capture is told, so the mode is kept for a later recording even
// when no capture exists. When the send fails, the command answers with an error but the field
// keeps the new value.
utils::Result<void> set_streaming_mode(const app::AppHandle& handle, bool enabled) {
    const auto log = logger();
    log->info("Setting streaming mode: {}", enabled);
    if (!handle.state) return missing_state();
    if (auto set = store(handle.state->streaming_mode, enabled); !set) return set;
    auto slot = handle.state->audio_capture.lock();
    if (!slot) return std::move(slot).take_error();
    if (const auto& capture = **slot) {
        if (auto sent = send_streaming_mode(*capture, enabled); !sent) return sent;
    }
    log->info("Streaming mode set to: {}", enabled);
    return {};
}

utils::Result<void> preinit_audio_capture(const app::AppHandle& handle) {
    return ::recording::preinit_audio_capture_internal(handle);
}

}  // namespace commands::recording
