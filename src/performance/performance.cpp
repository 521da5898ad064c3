/*
 * Learns how long recognition takes relative to the length of the audio, for each pair of model
 * and device, and scales that ratio to predict a new clip. Recording adds to the entry's totals,
 * derives the average from them and saves the whole map; estimating reads that average. Both go
 * through stats_key and hold the shared lock until they return.
 */
#include "performance/performance.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <string>

namespace performance {
namespace {

constexpr std::string_view kTag = "[Performance]";
constexpr std::uint32_t kSufficientSamples = 3;

// Recording and lookups must build the key alike, or saved entries would no longer be found.
std::string stats_key(std::string_view model_id, std::string_view device) {
    std::string key(model_id);
    key += '_';
    key += device;
    return key;
}

}  // namespace

GlobalPerformanceTracker::GlobalPerformanceTracker(const std::filesystem::path& folder, Clock clock)
    : shared_(folder.empty() ? folder : folder / kPerformanceFileName, std::string(kTag), std::move(clock)) {}

void GlobalPerformanceTracker::record(std::string_view model_id, std::string_view device, double audio_duration,
                                      double transcribe_time) {
    auto tracker = shared_.mutex().lock();
    if (!tracker) return;
    // Audio of zero or negative length counts as ratio 0 instead of being divided by.
    const double rtf = audio_duration > 0 ? transcribe_time / audio_duration : 0.0;
    TranscribeStats& entry = (*tracker)->stats[stats_key(model_id, device)];
    entry.samples += 1;
    entry.total_audio_duration += audio_duration;
    entry.total_transcribe_time += transcribe_time;
    // Dividing the totals gives long clips more weight: 10 s done in 5 s and 30 s done in 6 s
    // average 11 / 40 = 0.275, not the 0.35 of the two ratios.
    entry.avg_rtf = entry.total_audio_duration > 0 ? entry.total_transcribe_time / entry.total_audio_duration : rtf;
    entry.min_rtf = std::fmin(entry.min_rtf, rtf);
    entry.max_rtf = std::fmax(entry.max_rtf, rtf);
    entry.last_updated = unix_seconds((*tracker)->clock());
    (*tracker)->file.save((*tracker)->stats);
    spdlog::info("{} {} {}: rtf={:.3f}, avg={:.3f}, samples={}, total_audio={:.1f}s", kTag, model_id, device, rtf,
                 entry.avg_rtf, entry.samples, entry.total_audio_duration);
}

double GlobalPerformanceTracker::estimate_time(std::string_view model_id, std::string_view device,
                                               double audio_duration) const {
    // The match is exact, so "Auto" takes 2.5 as well: 10 s of audio gives 25 s, against 4 s for
    // "GPU".
    const double default_factor = device == "GPU" ? 0.4 : 2.5;
    auto tracker = shared_.mutex().lock();
    if (!tracker) return audio_duration * default_factor;
    const auto found = (*tracker)->stats.find(stats_key(model_id, device));
    // The end test must come first, as it keeps the entry of an unknown key from being read.
    const bool sufficient = found != (*tracker)->stats.end() && found->second.samples >= kSufficientSamples;
    return audio_duration * (sufficient ? found->second.avg_rtf : default_factor);
}

std::optional<TranscribeStats> GlobalPerformanceTracker::get_model_stats(std::string_view model_id,
                                                                         std::string_view device) const {
    return shared_.find(stats_key(model_id, device));
}

TranscribeStatsMap GlobalPerformanceTracker::get_all_stats() const { return shared_.all(); }

}  // namespace performance
