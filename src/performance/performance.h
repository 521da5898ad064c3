#pragma once
// Recognition speed per speech model and device, as a real-time factor
// (processing time over audio time), kept in performance_stats.json.

#include <cstdint>
#include <limits>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/codec.h"
#include "locks/mutex.h"
#include "performance/stats_file.h"

namespace performance {

inline constexpr std::string_view kPerformanceFileName = "performance_stats.json";

// The statistics of one key (model id, "_", device; byte-exact, unescaped).
struct TranscribeStats {
    std::uint32_t samples = 0;
    double avg_rtf = 0.0;  // total transcribe time over total audio time
    double min_rtf = std::numeric_limits<double>::max();
    double max_rtf = 0.0;
    std::uint64_t last_updated = 0;  // seconds since 1970-01-01 UTC
    double total_audio_duration = 0.0;   // seconds
    double total_transcribe_time = 0.0;  // seconds

    bool operator==(const TranscribeStats&) const = default;
};

using TranscribeStatsMap = std::map<std::string, TranscribeStats>;

// The reply of get_performance_stats.
struct PerformanceDatabase {
    TranscribeStatsMap stats;
};

// The state behind the tracker's lock.
using PerformanceTracker = TrackerState<TranscribeStats>;

// A shared handle: every copy works on one tracker behind one mutex, held
// for each whole operation (across the file rewrite of record). When the
// mutex is poisoned, record does nothing, estimate_time answers from the
// default factor, get_model_stats gives none and get_all_stats an empty map.
class GlobalPerformanceTracker {
public:
    // Reads folder/performance_stats.json once; anything unreadable starts
    // an empty map. An empty folder keeps the statistics in memory only.
    explicit GlobalPerformanceTracker(const std::filesystem::path& folder, Clock clock = system_clock());

    // Durations in seconds. Updates the key's entry and rewrites the file.
    void record(std::string_view model_id, std::string_view device, double audio_duration, double transcribe_time);

    // audio_duration times the key's avgRtf once it has 3 samples, else times
    // 0.4 for the device "GPU" and 2.5 for any other.
    double estimate_time(std::string_view model_id, std::string_view device, double audio_duration) const;

    std::optional<TranscribeStats> get_model_stats(std::string_view model_id, std::string_view device) const;
    TranscribeStatsMap get_all_stats() const;

    // The tracker's mutex, for tests that need it poisoned.
    locks::Mutex<PerformanceTracker>& mutex() const { return shared_.mutex(); }

private:
    SharedStats<TranscribeStats> shared_;
};

}  // namespace performance

template <>
struct json::Record<performance::TranscribeStats> {
    using T = performance::TranscribeStats;
    static constexpr std::string_view expecting = "struct TranscribeStats";
    static constexpr auto fields = std::tuple{
        json::field("samples", &T::samples),
        json::field("avgRtf", &T::avg_rtf),
        json::field("minRtf", &T::min_rtf),
        json::field("maxRtf", &T::max_rtf),
        json::field("lastUpdated", &T::last_updated),
        json::field("totalAudioDuration", &T::total_audio_duration),
        json::field("totalTranscribeTime", &T::total_transcribe_time),
    };
};

template <>
struct json::Record<performance::PerformanceDatabase> {
    static constexpr std::string_view expecting = "struct PerformanceDatabase";
    static constexpr auto fields = std::tuple{json::field("stats", &performance::PerformanceDatabase::stats)};
};
