/*
 * Turns a sequence of audio frames into speech or noise decisions. Both factories check the
 * thresholds before the private constructor runs, so an instance holds a valid pair. Each
 * push_frame builds the model input from the samples kept from the previous frame plus the new
 * ones, runs the model, stores the returned recurrent state and applies the hysteresis to the
 * probability. Context, state and the speech flag carry over between calls, so frames must arrive
 * in order, and reset belongs between unrelated recordings.
 */
#include "audio/silero.h"

#include <algorithm>
#include <utility>

#include <spdlog/spdlog.h>

#include "json/write.h"

namespace audio::silero {

namespace {

bool within_unit(float value) { return value >= 0.0f && value <= 1.0f; }  // false for NaN

}  // namespace

utils::Result<void> check_thresholds(float threshold, float neg_threshold) {
    if (!within_unit(threshold)) return utils::fail("threshold must be between 0.0 and 1.0");
    if (!within_unit(neg_threshold)) return utils::fail("neg_threshold must be between 0.0 and 1.0");
    // Equal values are refused too: 0.5 with 0.5 fails, while 0.5 with 0.35 passes and leaves a
    // band in which the previous decision stands.
    if (neg_threshold >= threshold) {
        return utils::fail("neg_threshold (" + json::format_float(neg_threshold) + ") must be less than threshold (" +
                           json::format_float(threshold) + ")");
    }
    return {};
}

utils::Result<std::unique_ptr<SileroVad>> SileroVad::create(const std::string& model_path, float threshold,
                                                            float neg_threshold) {
    if (auto checked = check_thresholds(threshold, neg_threshold); !checked) return std::move(checked).take_error();
    auto model = load_onnx_model(model_path);
    if (!model) return std::move(model).take_error();
    return std::unique_ptr<SileroVad>(new SileroVad(std::move(*model), threshold, neg_threshold));
}

utils::Result<std::unique_ptr<SileroVad>> SileroVad::with_model(std::unique_ptr<SileroModel> model, float threshold,
                                                                float neg_threshold) {
    if (auto checked = check_thresholds(threshold, neg_threshold); !checked) return std::move(checked).take_error();
    return std::unique_ptr<SileroVad>(new SileroVad(std::move(model), threshold, neg_threshold));
}

SileroVad::SileroVad(std::unique_ptr<SileroModel> model, float threshold, float neg_threshold)
    : model_(std::move(model)), threshold_(threshold), neg_threshold_(neg_threshold) {}

utils::Result<vad::VadFrame> SileroVad::push_frame(std::span<const float> frame) {
    // input = context, then the frame's first 512 samples padded with zeros.
    const std::size_t used = std::min(frame.size(), vad::kFrameSamples);
    // A view of the last 512 places of input_, so writes through it land behind the 64 context
    // values.
    auto samples = std::span(input_).subspan(kContextSamples);
    std::copy(context_.begin(), context_.end(), input_.begin());
    std::copy_n(frame.begin(), used, samples.begin());
    std::fill(samples.begin() + static_cast<std::ptrdiff_t>(used), samples.end(), 0.0f);
    // Taken from the padded input: a frame of 500 samples leaves 52 real samples and 12 zeros as
    // the next context.
    std::copy(samples.end() - kContextSamples, samples.end(), context_.begin());

    auto outputs = model_->run(input_, state_, kSampleRate);
    if (!outputs) {
        spdlog::error("[Silero v6] Inference error: {}", outputs.error());
        return utils::fail("Silero inference failed: " + outputs.error());
    }

    // An empty probability output counts as 0.0 rather than as a failure.
    const float p = outputs->probability.empty() ? 0.0f : outputs->probability.front();
    if (spdlog::should_log(spdlog::level::debug)) {
        spdlog::debug("[Silero v6] prob={}, threshold={}, neg_threshold={}, in_speech={}", json::format_float(p),
                      json::format_float(threshold_), json::format_float(neg_threshold_), in_speech_);
    }

    // Checked before the copy because state_ has a fixed size and a longer vector would write past
    // its end; on failure the old state and the speech flag stay.
    if (outputs->state.size() != kStateValues) {
        return utils::fail("incompatible shapes: the next state has " + std::to_string(outputs->state.size()) +
                           " values, [2, 1, 128] needs 256");
    }
    std::copy(outputs->state.begin(), outputs->state.end(), state_.begin());

    // With thresholds 0.5 and 0.35, the probabilities 0.4, 0.6, 0.4, 0.3 give noise, speech,
    // speech, noise: 0.4 lies in the band and keeps the decision before it.
    if (in_speech_) {
        if (p < neg_threshold_) {
            in_speech_ = false;
            spdlog::debug("[Silero v6] Speech→Noise: prob={}", json::format_float(p));
            return vad::VadFrame::noise();
        }
        return vad::VadFrame::speech(frame);
    }
    // Strictly greater, so a probability equal to the threshold does not start speech.
    if (p > threshold_) {
        in_speech_ = true;
        spdlog::debug("[Silero v6] Noise→Speech: prob={}", json::format_float(p));
        return vad::VadFrame::speech(frame);
    }
    return vad::VadFrame::noise();
}

void SileroVad::reset() {
    state_.fill(0.0f);
    context_.fill(0.0f);
    in_speech_ = false;
}

}  // namespace audio::silero
