#pragma once
// What the recognition tasks of a recording reach through the application
// handle.

#include "app/app_handle.h"
#include "audio/audio_loop.h"
#include "audio/recognition_task.h"

namespace app {

// The handle's services and event sink and its state's preview text (empty
// members where the handle has none). record_speed: the speed record call;
// when none is given, the handle's registered speed tracker (none without one).
audio::capture::RecognitionContext recognition_context(const AppHandle& handle,
                                                       audio::capture::SpeedRecorder record_speed = {});

// What the audio loop of a capture reaches through the handle: the
// recognition context above and the state's streaming-mode field.
audio::capture::LoopContext loop_context(const AppHandle& handle);

}  // namespace app
