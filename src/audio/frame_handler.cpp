/*
 * Gates audio blocks through the shared voice detector and publishes changes of the speech state
 * as events. handle_frame and set_detector_sensitivity take the same detector lock, so a
 * sensitivity change cannot land in the middle of a push_frame. VadStatusReporter keeps the last
 * state and sends through send_vad_status when it changes.
 */
#include "audio/frame_handler.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>

#include "json/value.h"
#include "utils/log_target.h"

namespace audio::capture {

namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::log_target("audio::capture"); }

// Wall-clock time for the log lines; it can jump when the system clock is set, so durations should
// not be taken from it.
std::int64_t unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

utils::Result<GatedFrame> handle_frame(std::span<const float> block, bool recording_active,
                                       const vad::SharedDetector& detector, std::vector<float>& processed_samples) {
    logger()->debug("[VAD] Frame generated: {} samples", block.size());
    if (!recording_active) return GatedFrame{};

    // These defaults survive a failed push_frame, so the block is then kept whole; a verdict
    // replaces both.
    std::span<const float> run = block;
    bool speech = true;
    if (detector) {
        auto guard = detector->lock("voice detector");
        if (!guard) return std::move(guard).take_error();
        auto verdict = (**guard)->push_frame(block);
        if (!verdict) {
            logger()->error("[VAD] push_frame error: {}", verdict.error());
        } else {
            speech = verdict->is_speech;
            run = verdict->samples;
        }
        // The run may be the detector's own buffer: copied while the lock is held.
        if (speech) processed_samples.insert(processed_samples.end(), run.begin(), run.end());
    } else {
        processed_samples.insert(processed_samples.end(), run.begin(), run.end());
    }
    // appended can exceed the block's size: a 512-sample block whose verdict carries a 1024-sample
    // run gives 1024. Without speech it is 0, whatever the run holds.
    return GatedFrame{speech, speech ? run.size() : 0};
}

utils::Result<void> set_detector_sensitivity(const vad::SharedDetector& detector, vad::VadSensitivity sensitivity) {
    if (!detector) return {};
    auto guard = detector->lock("voice detector");
    if (!guard) return std::move(guard).take_error();
    (**guard)->adjust_sensitivity(sensitivity);
    return {};
}

void send_vad_status(events::EventSink* sink, bool is_voice) {
    if (sink == nullptr) return;
    (void)events::send(*sink, "vad-status", json::Object{{"isVoice", is_voice, {}}});
}

void VadStatusReporter::report(bool speech, events::EventSink* sink) {
    if (speech == last_) return;
    // Stored before sending and even when sink is null, so a lost event is not repeated; the next
    // one goes out at the next change.
    last_ = speech;
    const auto log = logger();
    if (speech) {
        log->info("[TIMING] [Capture] 发送 vad-status=true 事件 - at: {}ms", unix_ms());
        log->info("[VAD] Voice detected, sending vad-status=true to float-panel");
    } else {
        log->info("[TIMING] [Capture] 发送 vad-status=false 事件 - at: {}ms", unix_ms());
        log->info("[VAD] Speech ended, sending vad-status=false to float-panel");
    }
    send_vad_status(sink, speech);
}

}  // namespace audio::capture
