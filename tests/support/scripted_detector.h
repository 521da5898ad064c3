// A voice detector that answers from a script; header only.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include "audio/vad.h"

namespace test_support {

// Frame n gets script[n]: 'v' voiced, '.' silent, 'e' an error; past the
// end, fill. Counts its calls.
class ScriptedDetector : public audio::vad::VoiceActivityDetector {
public:
    explicit ScriptedDetector(std::string script, char fill = '.') : script_(std::move(script)), fill_(fill) {}

    utils::Result<audio::vad::VadFrame> push_frame(std::span<const float> frame) override {
        const char verdict = calls < script_.size() ? script_[calls] : fill_;
        ++calls;
        if (verdict == 'e') return utils::fail("inner failed");
        return verdict == 'v' ? audio::vad::VadFrame::speech(frame) : audio::vad::VadFrame::noise();
    }
    void reset() override { ++resets; }
    void adjust_sensitivity(audio::vad::VadSensitivity) override { ++adjusts; }

    std::size_t calls = 0;
    int resets = 0;
    int adjusts = 0;

private:
    std::string script_;
    char fill_;
};

}  // namespace test_support
