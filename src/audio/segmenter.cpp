#include "audio/segmenter.h"

#include <spdlog/spdlog.h>

#include <utility>

#include "audio/frame_handler.h"
#include "audio/frame_resampler.h"
#include "utils/log_target.h"

namespace audio::capture {

namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::log_target("audio::capture"); }

double seconds_of(std::size_t samples) { return static_cast<double>(samples) / kTargetRate; }

}  // namespace

std::uint64_t samples_to_ms(std::uint64_t samples) {
    return static_cast<std::uint64_t>(static_cast<double>(samples) / kTargetRate * 1000.0);
}

RecognitionTask Segmenter::make_task(RecognitionKind kind, bool take_buffer) {
    RecognitionTask task;
    if (take_buffer) {
        task.samples = std::move(segment_buffer_);
        segment_buffer_.clear();
    } else {
        task.samples = segment_buffer_;
    }
    task.start_ms = samples_to_ms(segment_start_);
    task.end_ms = samples_to_ms(total_samples_);
    task.segment_index = segment_index_;
    task.version = version_;
    task.kind = kind;
    task.generation = generation_;
    return task;
}

Segmenter::Step Segmenter::on_frame(bool speech, std::span<const float> appended) {
    const auto log = logger();
    Step step;
    if (speech && !appended.empty()) {
        segment_buffer_.insert(segment_buffer_.end(), appended.begin(), appended.end());
        in_speech_segment_ = true;
        if (!segment_started_) {
            segment_started_ = true;
            segment_start_ = total_samples_;
            next_partial_ = total_samples_ + kPartialEverySamples;
            log->debug("[Partial/Final] Speech started at sample {}, next_partial={}", segment_start_, next_partial_);
        }
        total_samples_ += appended.size();

        if (total_samples_ >= next_partial_) {
            log->debug("[Partial/Final] Partial trigger condition met: total_samples={}, next_partial={}",
                       total_samples_, next_partial_);
            ++version_;
            step.tasks.push_back(make_task(RecognitionKind::Partial, false));
            log->debug("[Partial/Final] Queued partial recognition, index={}, version={}, buffer_len={}",
                       segment_index_, version_, segment_buffer_.size());
            next_partial_ += kPartialEverySamples;
        }

        const double seconds = seconds_of(segment_buffer_.size());
        log->debug("[Streaming] Voice detected, added {} samples, segment_buffer now {} samples ({:.2f}s)",
                   appended.size(), segment_buffer_.size(), seconds);

        if (seconds >= kSoftLimitSeconds && !soft_limit_active_) {
            soft_limit_active_ = true;
            log->info("[Streaming] Soft threshold activated ({:.2f}s >= {:.2f}s), adjusting VAD sensitivity", seconds,
                      kSoftLimitSeconds);
            step.sensitivity_changes.push_back(vad::VadSensitivity::High);
        }

        if (seconds >= kHardLimitSeconds) {
            log->info("[Streaming] Hard threshold triggered ({:.2f}s >= {:.2f}s), forcing segment emit", seconds,
                      kHardLimitSeconds);
            const std::size_t length = segment_buffer_.size();
            if (segment_started_ && length > 0) {
                ++version_;
                step.tasks.push_back(make_task(RecognitionKind::Final, true));
                log->debug("[Partial/Final] Hard threshold: queued final recognition, index={}, version={}, "
                           "buffer_len={}",
                           segment_index_, version_, length);
            }
            segment_buffer_.clear();
            step.clear_processed = true;
            if (auto normal = lift_soft_limit("Hard threshold")) step.sensitivity_changes.push_back(*normal);
            if (segment_started_) {
                ++segment_index_;
                segment_started_ = false;
                log->info("[Partial/Final] Hard threshold: reset state, next segment will use index={}",
                          segment_index_);
            }
        }
        return step;
    }

    if (!in_speech_segment_) return step;
    in_speech_segment_ = false;
    log->info("[Streaming] Speech ended (is_voice=false, in_speech_segment -> false), segment_buffer has {} samples "
              "({:.2f}s)",
              segment_buffer_.size(), seconds_of(segment_buffer_.size()));
    if (segment_buffer_.empty()) return step;
    if (segment_started_) {
        const std::size_t length = segment_buffer_.size();
        ++version_;
        step.tasks.push_back(make_task(RecognitionKind::Final, true));
        log->info("[Partial/Final] Queued final recognition, index={}, version={}, buffer_len={}", segment_index_,
                  version_, length);
        ++segment_index_;
        segment_started_ = false;
    }
    segment_buffer_.clear();
    step.clear_processed = true;
    if (auto normal = lift_soft_limit("Segment sent")) step.sensitivity_changes.push_back(*normal);
    return step;
}

std::optional<RecognitionTask> Segmenter::stop() {
    const auto log = logger();
    log->info("[Streaming] segment_buffer: {} samples ({:.2f}s)", segment_buffer_.size(),
              seconds_of(segment_buffer_.size()));
    if (segment_buffer_.empty() || !segment_started_) {
        segment_buffer_.clear();
        return std::nullopt;
    }
    const std::size_t length = segment_buffer_.size();
    log->info("[Streaming] Triggering final recognition on stop: {:.2f}s", seconds_of(length));
    ++version_;
    RecognitionTask task = make_task(RecognitionKind::Final, true);
    log->info("[Partial/Final] Stop: queued final recognition, index={}, version={}, buffer_len={}", segment_index_,
              version_, length);
    return task;
}

std::optional<vad::VadSensitivity> Segmenter::lift_soft_limit(std::string_view reason) {
    if (!soft_limit_active_) return std::nullopt;
    soft_limit_active_ = false;
    logger()->info("[Streaming] {}: VAD sensitivity restored to Normal", reason);
    return vad::VadSensitivity::Normal;
}

void Segmenter::reset() {
    segment_buffer_.clear();
    in_speech_segment_ = false;
    segment_started_ = false;
    segment_start_ = 0;
    total_samples_ = 0;
    next_partial_ = 0;
    segment_index_ = 0;
    version_ = 0;
    // The detector is reset to Normal with the recording.
    soft_limit_active_ = false;
    ++generation_;
}

utils::Result<void> apply_step(Segmenter::Step step, PendingTaskQueue& queue, const vad::SharedDetector& detector,
                               std::vector<float>& processed_samples) {
    for (RecognitionTask& task : step.tasks) queue.push(std::move(task));
    for (const vad::VadSensitivity sensitivity : step.sensitivity_changes) {
        if (auto set = set_detector_sensitivity(detector, sensitivity); !set) return set;
    }
    if (step.clear_processed) processed_samples.clear();
    return {};
}

}  // namespace audio::capture
