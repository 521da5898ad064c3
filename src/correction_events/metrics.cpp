#include "correction_events/metrics.h"

#include <algorithm>
#include <string_view>

namespace commands::tiloma_events {

namespace {

const json::Value* member(const json::Value& object, std::string_view key) {
    const auto& members = object.as_object();
    const auto found =
        std::find_if(members.rbegin(), members.rend(), [&](const json::Member& m) { return m.key == key; });
    return found == members.rend() ? nullptr : &found->value;
}

// A member that is a non-negative integer (an integral float does not count).
std::optional<std::uint64_t> whole(const json::Value& object, std::string_view key) {
    const json::Value* value = member(object, key);
    if (value == nullptr || !value->is_unsigned()) return std::nullopt;
    return value->as_unsigned();
}

// The lower median; the halved sum without overflow.
std::uint64_t median(std::vector<std::uint64_t>& values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    if (values.size() % 2 == 1) return values[middle];
    const std::uint64_t a = values[middle - 1];
    const std::uint64_t b = values[middle];
    return a / 2 + b / 2 + (a % 2 + b % 2) / 2;
}

double ratio(std::uint64_t part, std::uint64_t whole_count) {
    return static_cast<double>(part) / static_cast<double>(whole_count);
}

}  // namespace

CorrectionMetrics compute_metrics(const std::vector<json::Value>& events, std::uint32_t days, std::uint64_t now) {
    CorrectionMetrics out;
    out.days = days;
    const std::uint64_t span = std::uint64_t{days} * kDayMs;
    const std::uint64_t threshold = span > now ? 0 : now - span;
    std::vector<std::uint64_t> fix_times;

    for (const json::Value& event : events) {
        if (!event.is_object()) continue;
        const json::Value* kind_value = member(event, "kind");
        if (kind_value == nullptr || !kind_value->is_string()) continue;
        if (whole(event, "ts").value_or(0) < threshold) continue;
        const std::string_view kind = kind_value->as_string();
        bool applied = false;
        if (kind == "dictation") {
            ++out.dictations;
            out.dictated_chars += whole(event, "selectionChars").value_or(0);
        } else if (kind == "select") {
            ++out.selects;
        } else if (kind == "dismiss") {
            ++out.dismisses;
        } else if (kind == "keyboard_fallback") {
            ++out.keyboard_fallbacks;
        } else if (kind == "delete") {
            ++out.deletes;
            applied = true;
        } else if (kind == "respeak") {
            ++out.respeaks;
            applied = true;
        } else if (kind == "describe") {
            ++out.describes;
            applied = true;
        } else if (kind == "candidate_pick") {
            ++out.candidate_picks;
            if (whole(event, "candidateRank") == 0u) ++out.first_candidate_picks;
            applied = true;
        }
        if (applied) {
            ++out.applied_fixes;
            if (auto fix = whole(event, "fixMs")) fix_times.push_back(*fix);
        }
    }

    if (out.applied_fixes > 0) {
        out.first_candidate_hit_rate = ratio(out.first_candidate_picks, out.applied_fixes);
        out.respeak_rate = ratio(out.respeaks, out.applied_fixes);
    }
    if (out.dictations > 0) out.keyboard_fallback_rate = ratio(out.keyboard_fallbacks, out.dictations);
    if (out.dictated_chars > 0) out.fixes_per_100_chars = ratio(out.applied_fixes * 100, out.dictated_chars);
    if (!fix_times.empty()) out.median_fix_ms = median(fix_times);
    return out;
}

MetricsReport metrics_report(const std::vector<json::Value>& events, std::uint64_t now) {
    return {compute_metrics(events, 7, now), compute_metrics(events, 30, now), compute_metrics(events, 36500, now)};
}

}  // namespace commands::tiloma_events
