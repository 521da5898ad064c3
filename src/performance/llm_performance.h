#pragma once
// Polishing speed per language model, kept in llm_performance_stats.json:
// short (< 100 characters) and medium (100–300) texts by a smoothed time per
// band, long texts (> 300) by a 700 ms base for the first 300 characters
// plus a learned speed in characters per second for the rest.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/codec.h"
#include "locks/mutex.h"
#include "performance/stats_file.h"

namespace performance {

inline constexpr std::string_view kLlmPerformanceFileName = "llm_performance_stats.json";

inline constexpr std::uint32_t kShortBelow = 100;   // characters
inline constexpr std::uint32_t kMediumUpTo = 300;   // characters
inline constexpr double kLongBaseMs = 700.0;        // covers the first 300 characters
inline constexpr double kDefaultCharsPerSec = 160.0;

// The statistics of one length band; times in milliseconds.
struct IntervalStats {
    std::uint32_t samples = 0;
    double avg_time_ms = 0.0;  // exponentially smoothed
    double min_time_ms = 0.0;  // 0: no minimum yet
    double max_time_ms = 0.0;

    bool operator==(const IntervalStats&) const = default;
};

// The statistics of one model (keyed by the model id exactly as given).
struct LlmStats {
    IntervalStats short_interval;
    IntervalStats medium_interval;
    IntervalStats long_interval;  // kept in the file; recording never changes it
    double long_chars_per_sec = kDefaultCharsPerSec;  // exponentially smoothed
    std::uint32_t long_samples = 0;
    double long_avg_speed = kDefaultCharsPerSec;  // running mean of the measured speeds
    std::uint64_t last_updated = 0;  // seconds since 1970-01-01 UTC

    bool operator==(const LlmStats&) const = default;
};

using LlmStatsMap = std::map<std::string, LlmStats>;

// The reply of get_llm_performance_stats.
struct LlmPerformanceDatabase {
    LlmStatsMap stats;
};

// The state behind the tracker's lock.
using LlmPerformanceTracker = TrackerState<LlmStats>;

// A shared handle as GlobalPerformanceTracker. When the mutex is poisoned,
// record does nothing, estimate_time_ms answers the fixed defaults,
// get_model_stats gives none and get_all_stats an empty map.
class GlobalLlmPerformanceTracker {
public:
    // Reads folder/llm_performance_stats.json once; anything unreadable
    // starts an empty map. An empty folder keeps the statistics in memory only.
    explicit GlobalLlmPerformanceTracker(const std::filesystem::path& folder, Clock clock = system_clock());

    // text_len in characters, process_time_ms in milliseconds. Rewrites the
    // file even when a long sample is too quick to update the speed.
    void record(std::string_view model_id, std::uint32_t text_len, double process_time_ms);

    // Milliseconds: the band's average once it has 3 samples (else 500 for
    // short, 700 for medium); long: 700 + (text_len − 300) / speed × 1000.
    double estimate_time_ms(std::string_view model_id, std::uint32_t text_len) const;

    std::optional<LlmStats> get_model_stats(std::string_view model_id) const;
    LlmStatsMap get_all_stats() const;

    // The tracker's mutex, for tests that need it poisoned.
    locks::Mutex<LlmPerformanceTracker>& mutex() const { return shared_.mutex(); }

private:
    SharedStats<LlmStats> shared_;
};

}  // namespace performance

template <>
struct json::Record<performance::IntervalStats> {
    using T = performance::IntervalStats;
    static constexpr std::string_view expecting = "struct IntervalStats";
    static constexpr auto fields = std::tuple{
        json::field("samples", &T::samples),
        json::field("avgTimeMs", &T::avg_time_ms),
        json::field("minTimeMs", &T::min_time_ms),
        json::field("maxTimeMs", &T::max_time_ms),
    };
};

template <>
struct json::Record<performance::LlmStats> {
    using T = performance::LlmStats;
    static constexpr std::string_view expecting = "struct LlmStats";
    static constexpr auto fields = std::tuple{
        json::field("short", &T::short_interval),
        json::field("medium", &T::medium_interval),
        json::field("long", &T::long_interval),
        json::field("longCharsPerSec", &T::long_chars_per_sec).or_else([] { return performance::kDefaultCharsPerSec; }),
        json::field("longSamples", &T::long_samples).or_default(),
        json::field("longAvgSpeed", &T::long_avg_speed).or_else([] { return performance::kDefaultCharsPerSec; }),
        json::field("lastUpdated", &T::last_updated),
    };
};

template <>
struct json::Record<performance::LlmPerformanceDatabase> {
    static constexpr std::string_view expecting = "struct LlmPerformanceDatabase";
    static constexpr auto fields = std::tuple{json::field("stats", &performance::LlmPerformanceDatabase::stats)};
};
