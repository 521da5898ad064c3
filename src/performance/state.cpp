/*
 * Wraps each tracker in a shared state and hands out a callback that feeds the recognition
 * tracker.
 */
#include "performance/state.h"

#include <spdlog/spdlog.h>

namespace commands::performance {

std::shared_ptr<PerformanceState> init_performance_tracker(const std::filesystem::path& folder) {
    auto state = std::make_shared<PerformanceState>(PerformanceState{::performance::GlobalPerformanceTracker(folder)});
    spdlog::info("[Performance] 性能跟踪器初始化完成");
    return state;
}

std::shared_ptr<LlmPerformanceState> init_llm_performance_tracker(const std::filesystem::path& folder) {
    auto state =
        std::make_shared<LlmPerformanceState>(LlmPerformanceState{::performance::GlobalLlmPerformanceTracker(folder)});
    spdlog::info("[LLM Performance] LLM 性能跟踪器初始化完成");
    return state;
}

// The callback owns a share of the state, so the tracker lives as long as any copy of it. Test the
// result before calling it: an empty std::function throws when called.
SpeedRecorder speed_recorder(std::shared_ptr<PerformanceState> state) {
    if (!state) return {};
    return [state = std::move(state)](const std::string& model_id, const std::string& device, double audio_seconds,
                                      double processing_seconds) {
        state->tracker.record(model_id, device, audio_seconds, processing_seconds);
    };
}

}  // namespace commands::performance
