#pragma once
// The recording commands: start, stop and cancel a dictation's recording
// and switch the streaming mode. Each answers null or an error text.

#include <string>

#include "app/app_handle.h"
#include "utils/result.h"

namespace commands::recording {

utils::Result<void> start_vad_recording(const app::AppHandle& handle, const std::string& scene_id);
utils::Result<void> stop_vad_recording(const app::AppHandle& handle);
utils::Result<void> cancel_recording(const app::AppHandle& handle);
utils::Result<void> set_streaming_mode(const app::AppHandle& handle, bool enabled);
utils::Result<void> preinit_audio_capture(const app::AppHandle& handle);

}  // namespace commands::recording
