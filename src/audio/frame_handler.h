#pragma once
// The audio loop's work on one 16 kHz block: the voice-detector gate that
// collects the recording's speech, and the voice-activity status shown in
// the float panel.

#include <cstddef>
#include <span>
#include <vector>

#include "audio/vad.h"
#include "events/event_sink.h"
#include "utils/result.h"

namespace audio::capture {

// What the gate made of one block.
struct GatedFrame {
    bool speech = false;       // the block counts as speech
    std::size_t appended = 0;  // samples appended to processed_samples
};

// Runs the detector on block while the recording is active and appends the
// run it reports as speech (the block, or the pre-roll at the start of
// speech) to processed_samples. A detector error counts the whole block as
// speech (logged); so does a missing detector. Inactive: nothing happens.
// Fails only when the detector's lock is poisoned.
utils::Result<GatedFrame> handle_frame(std::span<const float> block, bool recording_active,
                                       const vad::SharedDetector& detector, std::vector<float>& processed_samples);

// Switches the shared detector's sensitivity under its lock; nothing
// without a detector. Fails when the lock is poisoned.
utils::Result<void> set_detector_sensitivity(const vad::SharedDetector& detector, vad::VadSensitivity sensitivity);

// Sends "vad-status" {isVoice} to the float panel; a failure is ignored.
void send_vad_status(events::EventSink* sink, bool is_voice);

// The gated speech state last sent to the float panel; only its changes
// are sent.
class VadStatusReporter {
public:
    // Sends the new state when it differs from the last one sent.
    void report(bool speech, events::EventSink* sink);

    // A recording starts: the panel is taken to show silence.
    void reset() { last_ = false; }

    bool last() const { return last_; }

private:
    bool last_ = false;
};

}  // namespace audio::capture
