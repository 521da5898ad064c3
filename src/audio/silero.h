#pragma once
// The Silero voice-activity model (16 kHz) as a detector: one model run per
// 512-sample frame, with two-threshold hysteresis between silence and
// speech. The model call sits behind SileroModel so the framing and the
// hysteresis can run without the model.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/vad.h"
#include "utils/result.h"

namespace audio::silero {

inline constexpr std::size_t kContextSamples = 64;
inline constexpr std::size_t kInputSamples = kContextSamples + vad::kFrameSamples;  // [1, 576]
inline constexpr std::size_t kStateValues = 2 * 1 * 128;                            // [2, 1, 128]
inline constexpr std::int64_t kSampleRate = 16000;

// Outputs 0 and 1 of one run, by position.
struct SileroOutputs {
    std::vector<float> probability;  // its first element is the speech probability
    std::vector<float> state;        // the next recurrent state
};

// One run of the model: input 0 the context and frame [1, 576], input 1 the
// recurrent state [2, 1, 128], input 2 the sample rate [1]. Fails with the
// runtime's text.
class SileroModel {
public:
    virtual ~SileroModel() = default;
    virtual utils::Result<SileroOutputs> run(std::span<const float, kInputSamples> input,
                                             std::span<const float, kStateValues> state, std::int64_t sample_rate) = 0;
};

// The model file in an ONNX Runtime session on the CPU: one thread, no
// spinning, so it never competes with recognition. Fails with the runtime's
// text.
utils::Result<std::unique_ptr<SileroModel>> load_onnx_model(const std::string& path);

class SileroVad : public vad::VoiceActivityDetector {
public:
    // Checks the thresholds (each within [0, 1], neg_threshold below
    // threshold), then loads the model file.
    static utils::Result<std::unique_ptr<SileroVad>> create(const std::string& model_path, float threshold,
                                                           float neg_threshold);
    // The same checks, over a model already at hand.
    static utils::Result<std::unique_ptr<SileroVad>> with_model(std::unique_ptr<SileroModel> model, float threshold,
                                                               float neg_threshold);

    // Evaluates the first 512 samples of frame (zero-padded when shorter);
    // speech carries the whole frame. A failed run leaves the detector
    // usable, its context already moved on to this frame.
    utils::Result<vad::VadFrame> push_frame(std::span<const float> frame) override;

    // Zero state and context, silence.
    void reset() override;

    bool in_speech() const { return in_speech_; }

private:
    SileroVad(std::unique_ptr<SileroModel> model, float threshold, float neg_threshold);

    std::unique_ptr<SileroModel> model_;
    float threshold_;
    float neg_threshold_;
    std::array<float, kContextSamples> context_{};
    std::array<float, kStateValues> state_{};
    std::array<float, kInputSamples> input_{};
    bool in_speech_ = false;
};

// The threshold checks of SileroVad::create, in order: none, or the text.
utils::Result<void> check_thresholds(float threshold, float neg_threshold);

}  // namespace audio::silero
