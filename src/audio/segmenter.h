#pragma once
// Segmented recognition: cuts the gated speech of a recording into
// segments and says when each is recognised. A pure state machine; the
// audio loop queues the tasks and switches the detector as a step says.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "audio/recognition_task.h"
#include "audio/vad.h"
#include "utils/result.h"

namespace audio::capture {

inline constexpr std::uint64_t kPartialEverySamples = 4000;
// Segment lengths: from the soft limit on the detector ends the segment at
// the next short pause; at the hard limit the segment is cut.
inline constexpr double kSoftLimitSeconds = 10.0;
inline constexpr double kHardLimitSeconds = 15.0;

// samples / 16000 × 1000, truncated.
std::uint64_t samples_to_ms(std::uint64_t samples);

class Segmenter {
public:
    // What the audio loop does after a block, in this order.
    struct Step {
        std::vector<RecognitionTask> tasks;                     // to queue
        std::vector<vad::VadSensitivity> sensitivity_changes;  // for the detector
        bool clear_processed = false;                          // empty processed_samples
    };

    // One gated block of segmented recognition: speech as the gate counted
    // it, appended the run the gate has just added to processed_samples.
    Step on_frame(bool speech, std::span<const float> appended);

    // Stop: the open segment's final task (its index stays), and the
    // segment buffer emptied. Once the tasks are answered the loop empties
    // processed_samples and lifts the soft limit ("Stop").
    std::optional<RecognitionTask> stop();

    // Lifting the soft limit: Normal for the detector when it was active,
    // logged with the reason.
    std::optional<vad::VadSensitivity> lift_soft_limit(std::string_view reason);

    // Start and Cancel: counters and segment state back to zero, and a new
    // generation for the tasks of the next recording.
    void reset();

    std::uint64_t generation() const { return generation_; }
    std::uint32_t segment_index() const { return segment_index_; }
    std::uint32_t version() const { return version_; }
    std::uint64_t total_samples() const { return total_samples_; }
    bool soft_limit_active() const { return soft_limit_active_; }
    bool in_speech_segment() const { return in_speech_segment_; }
    std::size_t segment_samples() const { return segment_buffer_.size(); }

private:
    RecognitionTask make_task(RecognitionKind kind, bool take_buffer);

    std::vector<float> segment_buffer_;
    bool in_speech_segment_ = false;
    bool segment_started_ = false;
    std::uint64_t segment_start_ = 0;   // speech position of the segment's first sample
    std::uint64_t total_samples_ = 0;   // speech samples since Start
    std::uint64_t next_partial_ = 0;
    std::uint32_t segment_index_ = 0;
    std::uint32_t version_ = 0;         // increased before every task
    bool soft_limit_active_ = false;
    std::uint64_t generation_ = 0;
};

// Carries out a step: queues its tasks, switches the detector and empties
// processed_samples. Fails when the detector's lock is poisoned.
utils::Result<void> apply_step(Segmenter::Step step, PendingTaskQueue& queue, const vad::SharedDetector& detector,
                               std::vector<float>& processed_samples);

}  // namespace audio::capture
