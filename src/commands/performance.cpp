/*
 * Answers the speed-statistics commands by querying or feeding a tracker, one for recognition and
 * one for polishing. The trackers hold the figures; the code here logs the request, forwards it
 * and shapes the reply. Estimates are joined with the sample count behind them, so the caller can
 * tell a measured figure from one with little data.
 */
#include "commands/performance.h"

#include <spdlog/spdlog.h>

#include <string_view>

#include "utils/text.h"

namespace commands::performance {
namespace {

// With 2 samples has_sufficient_data is false, with 3 it is true; recognition and polishing
// replies share this limit.
constexpr std::uint32_t kSufficientSamples = 3;

// The map's keys as a debug list: ["a", "b"].
template <class Map>
std::string key_list(const Map& stats) {
    // The opening bracket makes the length 1, so a longer text means a key has been written and a
    // comma is due. An empty map gives "[]".
    std::string out = "[";
    for (const auto& [key, entry] : stats) {
        if (out.size() > 1) out += ", ";
        out += utils::debug_quoted(key);
    }
    return out + "]";
}

}  // namespace

::performance::PerformanceDatabase get_performance_stats(PerformanceState& state) {
    spdlog::info("[get_performance_stats] ========== CALLED ==========");
    ::performance::PerformanceDatabase database{state.tracker.get_all_stats()};
    spdlog::info("[get_performance_stats] Stats keys: {}, count: {}", key_list(database.stats), database.stats.size());
    return database;
}

EstimateTimeResponse estimate_transcribe_time(PerformanceState& state, const EstimateTimeRequest& request) {
    spdlog::info("[estimate_transcribe_time] model: {}, device: {}, audio: {:.2f}s", request.model_id, request.device,
                 request.audio_duration);
    // The estimate is asked for before the statistics and is returned even when this model and
    // device have no entry; the other fields are then false and zero.
    const double estimated = state.tracker.estimate_time(request.model_id, request.device, request.audio_duration);
    const auto entry = state.tracker.get_model_stats(request.model_id, request.device);
    if (!entry) return {estimated, false, 0, 0.0};
    return {estimated, entry->samples >= kSufficientSamples, entry->samples, entry->avg_rtf};
}

void record_performance(PerformanceState& state, const RecordPerformanceRequest& request) {
    spdlog::info("[record_performance] model: {}, device: {}, audio: {:.2f}s, transcribe: {:.2f}s", request.model_id,
                 request.device, request.audio_duration, request.transcribe_time);
    // The values go to the tracker as received, without a range check here.
    state.tracker.record(request.model_id, request.device, request.audio_duration, request.transcribe_time);
}

::performance::LlmPerformanceDatabase get_llm_performance_stats(LlmPerformanceState& state) {
    spdlog::info("[get_llm_performance_stats] ========== CALLED ==========");
    ::performance::LlmPerformanceDatabase database{state.tracker.get_all_stats()};
    spdlog::info("[get_llm_performance_stats] Stats keys: {}, count: {}", key_list(database.stats),
                 database.stats.size());
    return database;
}

EstimateLlmTimeResponse estimate_llm_time(LlmPerformanceState& state, const EstimateLlmTimeRequest& request) {
    spdlog::info("[estimate_llm_time] model: {}, text_len: {}", request.model_id, request.text_len);
    const double estimated_ms = state.tracker.estimate_time_ms(request.model_id, request.text_len);
    // The reply's own thresholds: 300 is labelled long, though its estimate
    // comes from the medium band.
    const char* interval = request.text_len < 100 ? "short" : request.text_len < 300 ? "medium" : "long";
    // The tracker estimates in milliseconds and the reply also carries seconds: 4500 becomes 4.5.
    // Until statistics are found, avg_time_ms holds the estimate itself.
    EstimateLlmTimeResponse response{estimated_ms / 1000.0, false, interval, 0, estimated_ms};
    if (const auto entry = state.tracker.get_model_stats(request.model_id)) {
        // Uses the same limits as the label above, so label and figures describe the same band: 99
        // is short, 100 and 299 are medium, 300 is long. The reference points into entry and is
        // valid only inside this block.
        const ::performance::IntervalStats& band = request.text_len < 100   ? entry->short_interval
                                                   : request.text_len < 300 ? entry->medium_interval
                                                                            : entry->long_interval;
        // These are the counts of the chosen band alone; many short samples do not make a long
        // text's estimate count as sufficient. A band without samples also replaces the average
        // set above.
        response.samples = band.samples;
        response.has_sufficient_data = band.samples >= kSufficientSamples;
        response.avg_time_ms = band.avg_time_ms;
    }
    return response;
}

void record_llm_performance(LlmPerformanceState& state, const RecordLlmPerformanceRequest& request) {
    spdlog::info("[record_llm_performance] model: {}, text_len: {}, process_time: {:.0f}ms", request.model_id,
                 request.text_len, request.process_time);
    // The text length goes along with the time, as the statistics are kept per length band.
    state.tracker.record(request.model_id, request.text_len, request.process_time);
}

}  // namespace commands::performance
