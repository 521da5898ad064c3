#include "audio/vad.h"

#include <utility>

#include <spdlog/spdlog.h>

namespace audio::vad {

utils::Result<bool> VoiceActivityDetector::is_voice(std::span<const float> frame) {
    auto verdict = push_frame(frame);
    if (!verdict) return std::move(verdict).take_error();
    return verdict->is_speech;
}

SmoothedVad::SmoothedVad(std::unique_ptr<VoiceActivityDetector> inner, SmoothingParams params)
    : inner_(std::move(inner)), params_(params), current_hangover_(params.hangover_frames) {}

utils::Result<VadFrame> SmoothedVad::push_frame(std::span<const float> frame) {
    // The ring always ends with the current frame; a dropped frame's buffer
    // is reused for it.
    std::vector<float> copy;
    if (ring_.size() >= params_.prefill_frames + 1) {
        copy = std::move(ring_.front());
        ring_.pop_front();
    }
    copy.assign(frame.begin(), frame.end());
    ring_.push_back(std::move(copy));

    auto voiced = inner_->is_voice(frame);
    if (!voiced) return std::move(voiced).take_error();

    if (in_speech_) {
        if (*voiced) {
            hangover_counter_ = current_hangover_;
            return VadFrame::speech(frame);
        }
        if (hangover_counter_ > 0) {
            --hangover_counter_;
            return VadFrame::speech(frame);
        }
        in_speech_ = false;
        return VadFrame::noise();
    }

    if (!*voiced) {
        onset_counter_ = 0;
        return VadFrame::noise();
    }
    if (++onset_counter_ < params_.onset_frames) return VadFrame::noise();
    in_speech_ = true;
    hangover_counter_ = current_hangover_;
    onset_counter_ = 0;
    speech_start_.clear();
    for (const auto& earlier : ring_) speech_start_.insert(speech_start_.end(), earlier.begin(), earlier.end());
    return VadFrame::speech(speech_start_);
}

void SmoothedVad::adjust_sensitivity(VadSensitivity sensitivity) {
    if (sensitivity == sensitivity_) return;
    sensitivity_ = sensitivity;
    if (sensitivity == VadSensitivity::High) {
        current_hangover_ = params_.high_hangover_frames;
        spdlog::info("[VAD] Sensitivity set to High (hangover={} frames = {} ms) - controlling segment length",
                     current_hangover_, current_hangover_ * kFrameMs);
    } else {
        current_hangover_ = params_.hangover_frames;
        spdlog::info("[VAD] Sensitivity set to Normal (hangover={} frames = {}ms)", current_hangover_,
                     current_hangover_ * kFrameMs);
    }
}

void SmoothedVad::reset() {
    ring_.clear();
    speech_start_.clear();
    hangover_counter_ = 0;
    onset_counter_ = 0;
    in_speech_ = false;
    inner_->reset();
    if (sensitivity_ == VadSensitivity::High) {
        sensitivity_ = VadSensitivity::Normal;
        current_hangover_ = params_.hangover_frames;
        spdlog::debug("[VAD] Reset: sensitivity restored to Normal");
    }
}

}  // namespace audio::vad
