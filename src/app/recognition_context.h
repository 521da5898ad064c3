#pragma once
// What the recognition tasks of a recording reach through the application
// handle.

#include "app/app_handle.h"
#include "audio/recognition_task.h"

namespace app {

// The handle's services and event sink and its state's preview text (empty
// members where the handle has none). record_speed: the speed record call;
// when none is given, the handle's registered speed tracker (none without one).
audio::capture::RecognitionContext recognition_context(const AppHandle& handle,
                                                       audio::capture::SpeedRecorder record_speed = {});

}  // namespace app
