#pragma once
// Making the audio capture that the application state keeps, and loading
// it ahead of the first recording.

#include <filesystem>
#include <memory>
#include <string_view>

#include "app/app_handle.h"
#include "audio/capture.h"
#include "utils/result.h"

namespace recording {

// The voice-activity model, as a resource path.
inline constexpr std::string_view kSileroModelResource = "resources/models/silero_vad_v6.2.1_16k.onnx";

// The model file, logged as "VAD model path: {}"; a resolver error unchanged.
utils::Result<std::filesystem::path> vad_model_path();

// A new capture over the handle's capture setup (the audio loop over the
// handle unless the setup names another): "Failed to create AudioCapture: {}".
utils::Result<std::shared_ptr<audio::capture::AudioCapture>> new_capture(const app::AppHandle& handle,
                                                                        const std::filesystem::path& model_path);

// Builds the capture (loading the detector) when the state holds none;
// never opens it. Takes only the audio-capture lock.
utils::Result<void> preinit_audio_capture_internal(const app::AppHandle& handle);

}  // namespace recording
