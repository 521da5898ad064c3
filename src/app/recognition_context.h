#pragma once
// What the recognition tasks of a recording reach through the application
// handle.

#include "app/app_handle.h"
#include "audio/recognition_task.h"

namespace app {

// The handle's services and event sink and its state's preview text (empty
// members where the handle has none). record_speed: the speed tracker's
// record call, given only when its state is managed.
audio::capture::RecognitionContext recognition_context(const AppHandle& handle,
                                                       audio::capture::SpeedRecorder record_speed = {});

}  // namespace app
