// Voice detectors for tests of the audio loop; header only.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <vector>

#include "audio/vad.h"

namespace test_support {

// First samples that make AmplitudeDetector hold a block (see below).
inline constexpr float kHoldVoice = 0.3125f;
inline constexpr float kHoldSilence = 0.0078125f;

// Speech when a block's loudest sample is above the threshold; a sample
// above 2.0 makes it throw. A block that starts with kHoldVoice (speech) or
// kHoldSilence (silent) is held in push_frame until release(), so a test
// knows where the loop stands.
class AmplitudeDetector : public audio::vad::VoiceActivityDetector {
public:
    explicit AmplitudeDetector(float threshold = 0.05f) : threshold_(threshold) {}

    utils::Result<audio::vad::VadFrame> push_frame(std::span<const float> frame) override {
        ++calls;
        float peak = 0.0f;
        for (const float sample : frame) peak = std::max(peak, std::fabs(sample));
        if (!frame.empty() && (frame[0] == kHoldVoice || frame[0] == kHoldSilence)) hold();
        if (peak > 2.0f) throw std::runtime_error("detector broke");
        return peak > threshold_ ? audio::vad::VadFrame::speech(frame) : audio::vad::VadFrame::noise();
    }
    void reset() override { ++resets; }
    void adjust_sensitivity(audio::vad::VadSensitivity) override { ++adjusts; }

    // Until a block is held (at most 5 s).
    bool wait_held() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return held_; });
    }
    // Returns once the held block has gone on, so that the next
    // wait_held() sees only a later block.
    void release() {
        std::unique_lock lock(mutex_);
        released_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
    }

    std::atomic<int> calls{0};
    std::atomic<int> resets{0};
    std::atomic<int> adjusts{0};

private:
    void hold() {
        std::unique_lock lock(mutex_);
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        held_ = false;
        released_ = false;
        changed_.notify_all();
    }

    float threshold_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
};

// Another detector, counting its blocks.
class CountingDetector : public audio::vad::VoiceActivityDetector {
public:
    explicit CountingDetector(std::unique_ptr<audio::vad::VoiceActivityDetector> inner) : inner_(std::move(inner)) {}

    utils::Result<audio::vad::VadFrame> push_frame(std::span<const float> frame) override {
        ++calls;
        return inner_->push_frame(frame);
    }
    void reset() override { inner_->reset(); }
    void adjust_sensitivity(audio::vad::VadSensitivity sensitivity) override {
        inner_->adjust_sensitivity(sensitivity);
    }

    std::atomic<int> calls{0};

private:
    std::unique_ptr<audio::vad::VoiceActivityDetector> inner_;
};

// A block of n samples that the detector holds.
inline std::vector<float> held_block(bool voice, std::size_t n = 512) {
    std::vector<float> block(n, voice ? kHoldVoice : 0.0f);
    block[0] = voice ? kHoldVoice : kHoldSilence;
    return block;
}

}  // namespace test_support
