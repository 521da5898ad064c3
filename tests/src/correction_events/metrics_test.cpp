/*
 * Feeds small logs of correction events, written as JSON lines, through compute_metrics and
 * metrics_report and compares the counts, ratios and time windows that come out. A helper parses
 * the lines, and event times are offsets from one fixed "now", so no result depends on the real
 * clock. Most results are compared as compact JSON text, which checks member order and nulls along
 * with the numbers.
 */
#include "correction_events/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/write.h"

namespace {

namespace ev = commands::tiloma_events;

// Milliseconds since the Unix epoch, the same unit as the "ts" values and kDay below.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// A line that does not parse fails the test but is skipped instead of dereferenced, so the
// remaining lines still reach the metrics.
std::vector<json::Value> events(const std::vector<std::string>& lines) {
    std::vector<json::Value> out;
    for (const auto& line : lines) {
        auto value = json::parse(line);
        EXPECT_TRUE(value.ok()) << line;
        if (value) out.push_back(*value);
    }
    return out;
}

// The subtraction is unsigned, so ms_ago must not exceed kNow; a larger value would wrap round to
// a huge time stamp.
std::string at(std::uint64_t ms_ago) { return std::to_string(kNow - ms_ago); }

TEST(CorrectionMetrics, EmptyLogHasEveryMemberWithZerosAndNulls) {
    const auto report = ev::metrics_report({}, kNow);
    // Holds everything after "days", closing brace included, because the three windows differ in
    // nothing else when the log is empty. Counts are 0, while the median and the ratios are null
    // as there is nothing to divide by.
    const std::string window =
        R"("dictations":0,"dictatedChars":0,"selects":0,"appliedFixes":0,"candidatePicks":0,"firstCandidatePicks":0,)"
        R"("respeaks":0,"describes":0,"deletes":0,"dismisses":0,"keyboardFallbacks":0,"firstCandidateHitRate":null,)"
        R"("medianFixMs":null,"respeakRate":null,"keyboardFallbackRate":null,"fixesPer100Chars":null})";
    EXPECT_EQ(json::to_compact(report), R"({"last7":{"days":7,)" + window + R"(,"last30":{"days":30,)" + window +
                                            R"(,"all":{"days":36500,)" + window + "}");
}

TEST(CorrectionMetrics, CountsAndRatios) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        ev::CorrectionMetrics expected;  // days 36500
    };
    const std::string t = at(1000);
    // Members left out of an initialiser keep their defaults. First case: 1 fix over 120
    // characters gives 100 / 120 fixes per 100 characters. Second: the sorted times 100, 200, 300,
    // 400 give (200 + 300) / 2 = 250. Third: -5 and 7.0 count as deletes but not as fix times, so
    // the median is 301 / 2 = 150. Last: one keyboard fallback over two dictations gives 0.5, and
    // the lengths "12" and -3 add no characters.
    const Case cases[] = {
        {"a dictation and a delete",
         {R"({"kind":"dictation","ts":)" + t + R"(,"selectionChars":120})", R"({"kind":"delete","ts":)" + t + R"(,"fixMs":900})"},
         {.dictations = 1, .dictated_chars = 120, .applied_fixes = 1, .deletes = 1, .first_candidate_hit_rate = 0.0,
          .median_fix_ms = 900, .respeak_rate = 0.0, .keyboard_fallback_rate = 0.0, .fixes_per_100_chars = 100.0 / 120.0}},
        {"even count of fix times: 100 400 200 300",
         {R"({"kind":"respeak","fixMs":100})", R"({"kind":"describe","fixMs":400})", R"({"kind":"delete","fixMs":200})",
          R"({"kind":"candidate_pick","fixMs":300,"candidateRank":1})"},
         {.applied_fixes = 4, .candidate_picks = 1, .respeaks = 1, .describes = 1, .deletes = 1,
          .first_candidate_hit_rate = 0.0, .median_fix_ms = 250, .respeak_rate = 0.25}},
        {"halved sum rounded down: 100 and 201",
         {R"({"kind":"delete","fixMs":100})", R"({"kind":"delete","fixMs":201})", R"({"kind":"delete","fixMs":-5})",
          R"({"kind":"delete","fixMs":7.0})"},
         {.applied_fixes = 4, .deletes = 4, .first_candidate_hit_rate = 0.0, .median_fix_ms = 150, .respeak_rate = 0.0}},
        {"hit rate over all applied fixes",
         {R"({"kind":"candidate_pick","candidateRank":0})", R"({"kind":"candidate_pick","candidateRank":0,"fixMs":10})",
          R"({"kind":"delete"})", R"({"kind":"delete"})"},
         {.applied_fixes = 4, .candidate_picks = 2, .first_candidate_picks = 2, .deletes = 2,
          .first_candidate_hit_rate = 0.5, .median_fix_ms = 10, .respeak_rate = 0.0}},
        {"only the integer rank 0 is a first pick",
         {R"({"kind":"candidate_pick","candidateRank":-1})", R"({"kind":"candidate_pick","candidateRank":1})",
          R"({"kind":"candidate_pick","candidateRank":0.0})", R"({"kind":"candidate_pick","candidateRank":"0"})",
          R"({"kind":"candidate_pick"})"},
         {.applied_fixes = 5, .candidate_picks = 5, .first_candidate_hit_rate = 0.0, .respeak_rate = 0.0}},
        {"kinds that count nowhere, and the ones without fixes",
         {R"({"kind":"foo"})", R"({"kind":5})", R"({"type":"open"})", R"({"kind":"select"})", R"({"kind":"dismiss"})",
          R"({"kind":"keyboard_fallback"})", R"({"kind":"dictation","selectionChars":"12"})",
          R"({"kind":"dictation","selectionChars":-3})"},
         {.dictations = 2, .selects = 1, .dismisses = 1, .keyboard_fallbacks = 1, .keyboard_fallback_rate = 0.5}},
    };
    for (const Case& c : cases) {
        // The table is const, so the day count is filled in on a copy.
        ev::CorrectionMetrics expected = c.expected;
        expected.days = 36500;
        EXPECT_EQ(json::to_compact(ev::compute_metrics(events(c.lines), 36500, kNow)), json::to_compact(expected)) << c.name;
    }
}

// Of the nine events, last7 takes the one exactly on the bound and the future one. last30 adds
// those aged 7 days plus 1 ms and 8 days, which makes 4.
TEST(CorrectionMetrics, Windows) {
    constexpr std::uint64_t kDay = 86'400'000;
    const auto list = events({
        R"({"kind":"select","ts":)" + at(7 * kDay) + "}",      // exactly at the 7-day bound
        R"({"kind":"select","ts":)" + at(7 * kDay + 1) + "}",  // just before it
        R"({"kind":"select","ts":)" + at(8 * kDay) + "}",
        R"({"kind":"select","ts":)" + std::to_string(kNow + kDay) + "}",  // in the future
        R"({"kind":"select","ts":)" + at(31 * kDay) + "}",
        R"({"kind":"select"})",
        R"({"kind":"select","ts":-5})",
        R"({"kind":"select","ts":1.5})",
        R"({"kind":"select","ts":"1"})",
    });
    const auto report = ev::metrics_report(list, kNow);
    EXPECT_EQ(report.last7.selects, 2u);
    EXPECT_EQ(report.last30.selects, 4u);
    // 36500 days reach back past the epoch, as kNow is about 19676 days after it. So the
    // 31-day-old event counts here, and so do those whose time is missing, negative, fractional or
    // text.
    EXPECT_EQ(report.all.selects, 9u);
    // A window longer than the time since the epoch counts everything.
    EXPECT_EQ(ev::compute_metrics(list, 7, 5 * kDay).selects, 9u);
}

}  // namespace
