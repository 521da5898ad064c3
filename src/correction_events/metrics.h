#pragma once
// Correction metrics over the event log: how much is dictated, how often a
// selection ends in a fix, how often the first candidate was right, how
// long a fix takes, how often the Delete keys stand in for the tools.

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "json/codec.h"
#include "json/value.h"

namespace commands::tiloma_events {

inline constexpr std::uint64_t kDayMs = 86'400'000;

struct CorrectionMetrics {
    std::uint32_t days = 0;
    std::uint64_t dictations = 0;
    std::uint64_t dictated_chars = 0;
    std::uint64_t selects = 0;
    std::uint64_t applied_fixes = 0;  // delete, respeak, describe and candidate_pick
    std::uint64_t candidate_picks = 0;
    std::uint64_t first_candidate_picks = 0;
    std::uint64_t respeaks = 0;
    std::uint64_t describes = 0;
    std::uint64_t deletes = 0;
    std::uint64_t dismisses = 0;
    std::uint64_t keyboard_fallbacks = 0;
    std::optional<double> first_candidate_hit_rate = {};  // over applied fixes
    std::optional<std::uint64_t> median_fix_ms = {};
    std::optional<double> respeak_rate = {};  // over applied fixes
    std::optional<double> keyboard_fallback_rate = {};  // over dictations
    std::optional<double> fixes_per_100_chars = {};

    bool operator==(const CorrectionMetrics&) const = default;
};

struct MetricsReport {
    CorrectionMetrics last7;
    CorrectionMetrics last30;
    CorrectionMetrics all;
};

// The events (log lines) dated from now - days (0 when that is before the
// epoch) on, a line without a non-negative integer ts dated 0. Pure.
CorrectionMetrics compute_metrics(const std::vector<json::Value>& events, std::uint32_t days, std::uint64_t now);

// The three windows: 7, 30 and 36500 days, over the same events and now.
MetricsReport metrics_report(const std::vector<json::Value>& events, std::uint64_t now);

}  // namespace commands::tiloma_events

template <>
struct json::Record<commands::tiloma_events::CorrectionMetrics> {
    using T = commands::tiloma_events::CorrectionMetrics;
    static constexpr std::string_view expecting = "struct CorrectionMetrics";
    static constexpr auto fields = std::tuple{
        json::field("days", &T::days),
        json::field("dictations", &T::dictations),
        json::field("dictatedChars", &T::dictated_chars),
        json::field("selects", &T::selects),
        json::field("appliedFixes", &T::applied_fixes),
        json::field("candidatePicks", &T::candidate_picks),
        json::field("firstCandidatePicks", &T::first_candidate_picks),
        json::field("respeaks", &T::respeaks),
        json::field("describes", &T::describes),
        json::field("deletes", &T::deletes),
        json::field("dismisses", &T::dismisses),
        json::field("keyboardFallbacks", &T::keyboard_fallbacks),
        json::field("firstCandidateHitRate", &T::first_candidate_hit_rate),
        json::field("medianFixMs", &T::median_fix_ms),
        json::field("respeakRate", &T::respeak_rate),
        json::field("keyboardFallbackRate", &T::keyboard_fallback_rate),
        json::field("fixesPer100Chars", &T::fixes_per_100_chars),
    };
};

template <>
struct json::Record<commands::tiloma_events::MetricsReport> {
    using T = commands::tiloma_events::MetricsReport;
    static constexpr std::string_view expecting = "struct MetricsReport";
    static constexpr auto fields = std::tuple{
        json::field("last7", &T::last7),
        json::field("last30", &T::last30),
        json::field("all", &T::all),
    };
};
