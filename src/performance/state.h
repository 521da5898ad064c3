#pragma once
// The two speed trackers as the application registers them.
//
// Namespace commands::performance: named with the commands they serve; they
// live here so that the recognition threads below the commands reach them.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "performance/llm_performance.h"
#include "performance/performance.h"

namespace commands::performance {

struct PerformanceState {
    ::performance::GlobalPerformanceTracker tracker;
};

struct LlmPerformanceState {
    ::performance::GlobalLlmPerformanceTracker tracker;
};

// Build the tracker from the folder (at run time the temporary folder, or
// none when it cannot be made: statistics in memory only) and log that it is
// ready; the application registers the result.
std::shared_ptr<PerformanceState> init_performance_tracker(const std::filesystem::path& folder);
std::shared_ptr<LlmPerformanceState> init_llm_performance_tracker(const std::filesystem::path& folder);

// The recognition threads' sample after each successful segment: model id,
// device ("Auto"), audio and processing time in seconds.
using SpeedRecorder = std::function<void(const std::string& model_id, const std::string& device,
                                         double audio_seconds, double processing_seconds)>;

// Records into the state's tracker; empty when the state is not registered
// (null), so the recognition threads skip the step.
SpeedRecorder speed_recorder(std::shared_ptr<PerformanceState> state);

}  // namespace commands::performance
