#pragma once
// Voice activity detection: the detector interface, and the smoothing
// detector that gives each segment an onset delay, a hangover and the audio
// just before its first voiced frame.
//
// Detectors are not safe for concurrent use; callers hold one lock around
// every call.

#include <cstddef>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "locks/mutex.h"
#include "utils/result.h"

namespace audio::vad {

// 512 samples of 16 kHz audio: 32 ms.
inline constexpr std::size_t kFrameSamples = 512;
inline constexpr unsigned kFrameMs = 32;

// High: segments end sooner (the smoothing detector's short hangover).
enum class VadSensitivity { Normal, High };

// The verdict on one block. For speech, samples is the run to treat as
// speech: the caller's whole block, or the smoothing detector's pre-roll;
// valid until the next call on the detector.
struct VadFrame {
    bool is_speech = false;
    std::span<const float> samples;

    static VadFrame noise() { return {}; }
    static VadFrame speech(std::span<const float> samples) { return {true, samples}; }
};

class VoiceActivityDetector {
public:
    virtual ~VoiceActivityDetector() = default;

    // Classifies one block of 16 kHz mono samples (normally 512).
    virtual utils::Result<VadFrame> push_frame(std::span<const float> frame) = 0;

    // push_frame, answering only whether it reported speech.
    virtual utils::Result<bool> is_voice(std::span<const float> frame);

    virtual void adjust_sensitivity(VadSensitivity) {}

    virtual void reset() = 0;
};

// The detector of one capture handle, shared with its audio loop; every
// call is made with this lock held.
using SharedDetector = std::shared_ptr<locks::Mutex<std::unique_ptr<VoiceActivityDetector>>>;

// Frame counts of a smoothing detector.
struct SmoothingParams {
    std::size_t prefill_frames = 8;     // frames of pre-roll before the onset
    std::size_t hangover_frames = 10;   // silent frames still speech, Normal
    std::size_t high_hangover_frames = 2;  // the same at High
    std::size_t onset_frames = 2;       // consecutive voiced frames that start speech
};

class SmoothedVad : public VoiceActivityDetector {
public:
    SmoothedVad(std::unique_ptr<VoiceActivityDetector> inner, SmoothingParams params = {});

    // An inner error is returned unchanged: only the ring has taken the
    // frame, the speech state and counters stay as they were.
    utils::Result<VadFrame> push_frame(std::span<const float> frame) override;

    // Switches the hangover for the next time it is armed; a running
    // hangover is not shortened. The inner detector is not told.
    void adjust_sensitivity(VadSensitivity sensitivity) override;

    // Empties the ring, leaves speech, resets the inner detector and brings
    // the sensitivity back to Normal.
    void reset() override;

    VadSensitivity sensitivity() const { return sensitivity_; }

private:
    std::unique_ptr<VoiceActivityDetector> inner_;
    SmoothingParams params_;
    std::deque<std::vector<float>> ring_;  // oldest first, at most prefill + 1
    std::vector<float> speech_start_;      // the pre-roll handed out at onset; reused
    std::size_t current_hangover_;
    std::size_t hangover_counter_ = 0;
    std::size_t onset_counter_ = 0;
    bool in_speech_ = false;
    VadSensitivity sensitivity_ = VadSensitivity::Normal;
};

}  // namespace audio::vad
