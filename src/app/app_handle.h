#pragma once
// The application handle every command body, event handler and background
// thread works through: the managed records and the event sink. A record
// that is not registered is an empty pointer; its users skip their step.

#include <memory>

#include "app/app_state.h"
#include "events/event_sink.h"
#include "services/app_services.h"

namespace audio::capture {
struct CaptureSetup;
}
namespace commands::performance {
struct PerformanceState;
struct LlmPerformanceState;
}  // namespace commands::performance

namespace app {

struct AppHandle {
    std::shared_ptr<AppState> state;
    std::shared_ptr<config::AppServices> services;
    // The speed trackers' records (performance/state.h); absent until
    // they are registered.
    std::shared_ptr<commands::performance::PerformanceState> performance;
    std::shared_ptr<commands::performance::LlmPerformanceState> llm_performance;
    std::shared_ptr<events::EventSink> events;
    // How recordings reach the microphone (audio/capture.h); absent: no
    // input device.
    std::shared_ptr<audio::capture::CaptureSetup> capture = {};
};

}  // namespace app
