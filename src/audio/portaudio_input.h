#pragma once
// The audio input of Linux through PortAudio (its ALSA host API; ALSA's
// default device reaches PulseAudio through the pulse plugin).

#include <memory>

#include "audio/input_device.h"

namespace audio::input {

std::shared_ptr<InputHost> portaudio_host();

}  // namespace audio::input
