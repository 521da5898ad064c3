/*
 * Learns from measured polishing times, per model, how long the next text will take. Recording and
 * estimating sort a text into a band by its length. The short and medium bands learn a smoothed
 * time, the long band a speed, which long_estimate_ms turns back into milliseconds. Recording
 * changes one entry, stamps it and saves the whole map under one hold of the tracker's lock, so an
 * estimate never sees a half-updated entry.
 */
#include "performance/llm_performance.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <limits>

namespace performance {
namespace {

constexpr std::string_view kTag = "[LLM Performance]";
// Applies to the short and medium bands only; a long text uses the learned speed from the first
// sample on.
constexpr std::uint32_t kSufficientSamples = 3;
constexpr double kShortDefaultMs = 500.0;
constexpr double kMediumDefaultMs = 700.0;
// Exponential smoothing: weights of the old figure and of the new sample.
constexpr double kKeep = 0.8;
// The two weights must add up to 1, or a steady series of equal samples would drift away from its
// own value.
constexpr double kBlend = 0.2;

enum class Band { short_text, medium_text, long_text };

// 99 is short, 100 and 300 are medium, 301 is long. The long formulas subtract kMediumUpTo and so
// rely on a long text having at least one character beyond it.
Band band_of(std::uint32_t text_len) {
    if (text_len < kShortBelow) return Band::short_text;
    if (text_len <= kMediumUpTo) return Band::medium_text;
    return Band::long_text;
}

// A figure as the log shows it: truncated, negative and NaN as 0.
std::uint64_t whole(double value) {
    // Written as a negated comparison because NaN compares false with everything and so ends here
    // too.
    if (!(value > 0)) return 0;
    // This is 2 to the 64th, the first double past the integer's range; casting it or anything
    // larger would be undefined.
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// With 460 characters at 160 per second: 700 + 160 / 160 × 1000 = 1700 ms. The speed must be above
// zero.
double long_estimate_ms(std::uint32_t text_len, double chars_per_sec) {
    return kLongBaseMs + (static_cast<double>(text_len) - kMediumUpTo) / chars_per_sec * 1000.0;
}

void record_band(IntervalStats& band, double time_ms) {
    // The first sample becomes the average as it is, since blending it with the initial 0 would
    // drag it down. After 400, a sample of 600 gives 0.8 × 400 + 0.2 × 600 = 440. The count must
    // still be the old one here.
    band.avg_time_ms = band.samples == 0 ? time_ms : kKeep * band.avg_time_ms + kBlend * time_ms;
    band.samples += 1;
    // A stored 0 means no minimum yet; passing it to fmin would keep it at 0 for good.
    band.min_time_ms = band.min_time_ms > 0 ? std::fmin(band.min_time_ms, time_ms) : time_ms;
    band.max_time_ms = std::fmax(band.max_time_ms, time_ms);
}

void log_band(const IntervalStats& band, std::string_view range, std::string_view model_id, std::uint32_t text_len,
              double time_ms) {
    spdlog::info("{} {} {} chars: len={}, time={}ms, avg={}ms, samples={}", kTag, model_id, range, text_len,
                 whole(time_ms), whole(band.avg_time_ms), band.samples);
}

void record_long(LlmStats& entry, std::string_view model_id, std::uint32_t text_len, double time_ms) {
    // At or below the base time the divisor of the speed would be zero or negative. The negated
    // test turns NaN away as well.
    if (!(time_ms > kLongBaseMs)) {
        spdlog::warn("{} {} >300 chars: time={}ms < base {}ms, skipping speed update", kTag, model_id, whole(time_ms),
                     whole(kLongBaseMs));
        return;
    }
    // The inverse of long_estimate_ms: 460 characters in 1500 ms give 160 / 0.8 = 200 characters
    // per second.
    const double measured = (static_cast<double>(text_len) - kMediumUpTo) / ((time_ms - kLongBaseMs) / 1000.0);
    // Starts from the default speed, so one odd sample moves it by a fifth at most of the
    // difference: a first measurement of 200 gives 0.8 × 160 + 0.2 × 200 = 168.
    entry.long_chars_per_sec = kKeep * entry.long_chars_per_sec + kBlend * measured;
    const double n = entry.long_samples;
    // A plain mean in which the first sample replaces the default: 200, then 100, gives 150. It
    // needs the count before the increment, and estimates do not read it.
    entry.long_avg_speed = entry.long_samples == 0 ? measured : (entry.long_avg_speed * n + measured) / (n + 1);
    entry.long_samples += 1;
    spdlog::info("{} {} >300 chars: len={}, time={}ms, measured={} chars/s, ewma={} chars/s, samples={}", kTag,
                 model_id, text_len, whole(time_ms), whole(measured), whole(entry.long_chars_per_sec),
                 entry.long_samples);
}

}  // namespace

// An empty folder must stay an empty path, which StatsFile takes as no file; joining the name to
// it would point into the working folder.
GlobalLlmPerformanceTracker::GlobalLlmPerformanceTracker(const std::filesystem::path& folder, Clock clock)
    : shared_(folder.empty() ? folder : folder / kLlmPerformanceFileName, std::string(kTag), std::move(clock)) {}

void GlobalLlmPerformanceTracker::record(std::string_view model_id, std::uint32_t text_len, double process_time_ms) {
    auto tracker = shared_.mutex().lock();
    if (!tracker) return;
    // Creates an entry with default values for a model not seen before, even if the sample is then
    // skipped as too quick.
    LlmStats& entry = (*tracker)->stats[std::string(model_id)];
    switch (band_of(text_len)) {
        case Band::short_text:
            record_band(entry.short_interval, process_time_ms);
            log_band(entry.short_interval, "<100", model_id, text_len, process_time_ms);
            break;
        case Band::medium_text:
            record_band(entry.medium_interval, process_time_ms);
            log_band(entry.medium_interval, "100-300", model_id, text_len, process_time_ms);
            break;
        case Band::long_text:
            record_long(entry, model_id, text_len, process_time_ms);
            break;
    }
    entry.last_updated = unix_seconds((*tracker)->clock());
    (*tracker)->file.save((*tracker)->stats);
}

double GlobalLlmPerformanceTracker::estimate_time_ms(std::string_view model_id, std::uint32_t text_len) const {
    const Band band = band_of(text_len);
    auto tracker = shared_.mutex().lock();
    if (!tracker) {
        if (band == Band::short_text) return kShortDefaultMs;
        if (band == Band::medium_text) return kMediumDefaultMs;
        return long_estimate_ms(text_len, kDefaultCharsPerSec);
    }
    const auto found = (*tracker)->stats.find(std::string(model_id));
    // Looked up with find so that an estimate adds no entry. The pointer leads into the shared map
    // and is valid only while the lock is held.
    const LlmStats* entry = found == (*tracker)->stats.end() ? nullptr : &found->second;
    if (band == Band::short_text) {
        const bool sufficient = entry != nullptr && entry->short_interval.samples >= kSufficientSamples;
        return sufficient ? entry->short_interval.avg_time_ms : kShortDefaultMs;
    }
    if (band == Band::medium_text) {
        const bool sufficient = entry != nullptr && entry->medium_interval.samples >= kSufficientSamples;
        return sufficient ? entry->medium_interval.avg_time_ms : kMediumDefaultMs;
    }
    // A speed of zero or less, which a loaded file may hold, would make the estimate infinite or
    // negative, so the default replaces it.
    const double speed = entry != nullptr && entry->long_chars_per_sec > 0 ? entry->long_chars_per_sec
                                                                            : kDefaultCharsPerSec;
    const double estimate = long_estimate_ms(text_len, speed);
    spdlog::debug("[LLM Estimate] {}: len={}, chars_per_sec={}, estimated={}ms", model_id, text_len, whole(speed),
                  whole(estimate));
    return estimate;
}

std::optional<LlmStats> GlobalLlmPerformanceTracker::get_model_stats(std::string_view model_id) const {
    return shared_.find(std::string(model_id));
}

LlmStatsMap GlobalLlmPerformanceTracker::get_all_stats() const { return shared_.all(); }

}  // namespace performance
