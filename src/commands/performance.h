/*
 * Defines the requests and replies of the speed-statistics commands, the functions that serve them
 * and the mapping of each type to camelCase JSON. A request is read into its struct, passed with
 * the matching tracker state to a function, and the reply struct is written back.
 */
#pragma once
// The speed-statistics commands: recognition (get_performance_stats,
// estimate_transcribe_time, record_performance) and polishing
// (get_llm_performance_stats, estimate_llm_time, record_llm_performance).

#include <cstdint>
#include <string>

#include "json/codec.h"
#include "performance/state.h"

namespace commands::performance {

// One finished recognition run, to be added to the statistics of its model and device.
struct RecordPerformanceRequest {
    std::string model_id;
    // Part of the lookup key together with model_id, so the same model has separate statistics on
    // each device.
    std::string device;
    double audio_duration = 0;   // seconds
    double transcribe_time = 0;  // seconds
};

// Asks how long a recording would take; model and device have to match those given when runs were
// recorded for the measured figures to be found.
struct EstimateTimeRequest {
    std::string model_id;
    std::string device;
    double audio_duration = 0;  // seconds
};

// The defaults are also what a model without statistics gets, apart from estimated_time, which is
// filled in either way.
struct EstimateTimeResponse {
    double estimated_time = 0;  // seconds
    // True from 3 samples on.
    bool has_sufficient_data = false;
    std::uint32_t samples = 0;
    // The average as the tracker stores it; 0 when there is no entry.
    double avg_rtf = 0;
};

// One finished polishing run. Unlike recognition there is no device, so runs are told apart by
// model and text length.
struct RecordLlmPerformanceRequest {
    std::string model_id;
    std::uint32_t text_len = 0;  // characters
    // Milliseconds here, while the recognition request gives its times in seconds; mixing them up
    // would be wrong by a factor of 1000.
    double process_time = 0;     // milliseconds
};

// The length alone picks the band that samples and average are taken from.
struct EstimateLlmTimeRequest {
    std::string model_id;
    std::uint32_t text_len = 0;  // characters
};

// Carries two units: estimated_time in seconds and avg_time_ms in milliseconds. Samples and
// sufficiency refer to the band named by interval, not to all runs of the model.
struct EstimateLlmTimeResponse {
    double estimated_time = 0;  // seconds
    bool has_sufficient_data = false;
    std::string interval;  // "short" (< 100), "medium" (100–299) or "long" (from 300)
    std::uint32_t samples = 0;
    // The band's average, or the estimate in milliseconds when the model has no statistics.
    double avg_time_ms = 0;
};

::performance::PerformanceDatabase get_performance_stats(PerformanceState& state);
// Reads the tracker only; the estimate is not recorded as a run.
EstimateTimeResponse estimate_transcribe_time(PerformanceState& state, const EstimateTimeRequest& request);
void record_performance(PerformanceState& state, const RecordPerformanceRequest& request);

::performance::LlmPerformanceDatabase get_llm_performance_stats(LlmPerformanceState& state);
// The request's text_len decides both the interval label and the band reported.
EstimateLlmTimeResponse estimate_llm_time(LlmPerformanceState& state, const EstimateLlmTimeRequest& request);
void record_llm_performance(LlmPerformanceState& state, const RecordLlmPerformanceRequest& request);

}  // namespace commands::performance

// The keys are the contract with the caller: renaming a C++ member is harmless, changing a key
// text is not.
template <>
struct json::Record<commands::performance::RecordPerformanceRequest> {
    using T = commands::performance::RecordPerformanceRequest;
    static constexpr std::string_view expecting = "struct RecordPerformanceRequest";
    static constexpr auto fields = std::tuple{
        json::field("modelId", &T::model_id),
        json::field("device", &T::device),
        json::field("audioDuration", &T::audio_duration),
        json::field("transcribeTime", &T::transcribe_time),
    };
};

template <>
struct json::Record<commands::performance::EstimateTimeRequest> {
    using T = commands::performance::EstimateTimeRequest;
    static constexpr std::string_view expecting = "struct EstimateTimeRequest";
    // The same keys as in the record request, without the measured time.
    static constexpr auto fields = std::tuple{
        json::field("modelId", &T::model_id),
        json::field("device", &T::device),
        json::field("audioDuration", &T::audio_duration),
    };
};

template <>
struct json::Record<commands::performance::EstimateTimeResponse> {
    using T = commands::performance::EstimateTimeResponse;
    static constexpr std::string_view expecting = "struct EstimateTimeResponse";
    // Written in this order, with the average under "avgRtf".
    static constexpr auto fields = std::tuple{
        json::field("estimatedTime", &T::estimated_time),
        json::field("hasSufficientData", &T::has_sufficient_data),
        json::field("samples", &T::samples),
        json::field("avgRtf", &T::avg_rtf),
    };
};

template <>
struct json::Record<commands::performance::RecordLlmPerformanceRequest> {
    using T = commands::performance::RecordLlmPerformanceRequest;
    static constexpr std::string_view expecting = "struct RecordLlmPerformanceRequest";
    // "processTime" carries no unit in its key; the value is in milliseconds.
    static constexpr auto fields = std::tuple{
        json::field("modelId", &T::model_id),
        json::field("textLen", &T::text_len),
        json::field("processTime", &T::process_time),
    };
};

template <>
struct json::Record<commands::performance::EstimateLlmTimeRequest> {
    using T = commands::performance::EstimateLlmTimeRequest;
    static constexpr std::string_view expecting = "struct EstimateLlmTimeRequest";
    static constexpr auto fields = std::tuple{
        json::field("modelId", &T::model_id),
        json::field("textLen", &T::text_len),
    };
};

template <>
struct json::Record<commands::performance::EstimateLlmTimeResponse> {
    using T = commands::performance::EstimateLlmTimeResponse;
    static constexpr std::string_view expecting = "struct EstimateLlmTimeResponse";
    // "estimatedTime" is in seconds, and only "avgTimeMs" names its unit.
    static constexpr auto fields = std::tuple{
        json::field("estimatedTime", &T::estimated_time),
        json::field("hasSufficientData", &T::has_sufficient_data),
        json::field("interval", &T::interval),
        json::field("samples", &T::samples),
        json::field("avgTimeMs", &T::avg_time_ms),
    };
};
