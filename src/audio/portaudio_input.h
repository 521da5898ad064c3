#pragma once
// The audio input of Linux through PortAudio (its ALSA host API; ALSA's
// default device reaches PulseAudio through the pulse plugin).

#include <functional>
#include <memory>

#include "audio/input_device.h"

namespace audio::input {

// on_scan, when given, is called each time the library is opened and its
// device list read.
std::shared_ptr<InputHost> portaudio_host(std::function<void()> on_scan = {});

}  // namespace audio::input
