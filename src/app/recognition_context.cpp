#include "app/recognition_context.h"

#include <utility>

#include "performance/state.h"

namespace app {

audio::capture::RecognitionContext recognition_context(const AppHandle& handle,
                                                       audio::capture::SpeedRecorder record_speed) {
    audio::capture::RecognitionContext context;
    context.services = handle.services;
    context.events = handle.events;
    // Shares ownership of the state while pointing at its preview field.
    if (handle.state) context.preview_text = {handle.state, &handle.state->preview_text};
    // The registered speed tracker records each segment unless the caller
    // hands its own recorder.
    context.record_speed =
        record_speed ? std::move(record_speed) : commands::performance::speed_recorder(handle.performance);
    return context;
}

audio::capture::LoopContext loop_context(const AppHandle& handle) {
    audio::capture::LoopContext context;
    context.recognition = recognition_context(handle);
    if (handle.state) context.streaming_mode = {handle.state, &handle.state->streaming_mode};
    return context;
}

}  // namespace app
