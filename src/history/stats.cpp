/*
 * Computes all statistics with one aggregate query. Today's local date is formatted here, bound as
 * ?1 and compared as text with dates that SQLite derives from the stored milliseconds, so both
 * sides must share time zone and format. The result columns are then copied into StatsData by
 * position.
 */
#include <ctime>

#include "history/history.h"

namespace history {

namespace {

// One aggregate over the whole table; ?1 is today's local date.
constexpr std::string_view kStats = R"(
SELECT
    COALESCE(SUM(duration), 0) as total_duration,
    COALESCE(SUM(word_count), 0) as total_words,
    COUNT(*) as total_count,
    COALESCE(SUM(CASE WHEN DATE(timestamp/1000, 'unixepoch', 'localtime') = ?1 THEN 1 ELSE 0 END), 0) as today_count,
    COUNT(DISTINCT DATE(timestamp/1000, 'unixepoch', 'localtime')) as active_days,
    MIN(DATE(timestamp/1000, 'unixepoch', 'localtime')) as first_record_date
FROM history
)";

// "%Y-%m-%d" of now in the process's time zone.
std::string local_date(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    // Fills the caller's own buffer, so concurrent calls do not share a result as they would with
    // localtime.
    localtime_r(&seconds, &local);
    char text[32];
    const std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return std::string(text, size);
}

utils::Error stats_error(const std::string& reason) { return utils::fail("Failed to compute stats: " + reason); }

}  // namespace

utils::Result<StatsData> compute_stats_from_history(sqlite::Connection& connection,
                                                    std::chrono::system_clock::time_point now) {
    StatsData stats;
    stats.today_date = local_date(now);
    auto statement = connection.prepare(kStats);
    if (!statement) return stats_error(statement.error());
    if (auto bound = statement->bind({stats.today_date}); !bound) return stats_error(bound.error());
    // An aggregate without grouping gives one row even for an empty table: COALESCE turns the
    // empty sums into 0, while MIN stays NULL.
    auto row = statement->step();
    if (!row) return stats_error(row.error());
    // Must follow the select list: active_days is column 4, ahead of the first date in column 5,
    // although StatsData declares them the other way round.
    std::uint64_t* const counts[] = {&stats.total_duration, &stats.total_words, &stats.total_count,
                                     &stats.today_count, &stats.active_days};
    for (int column = 0; column < 5; ++column) {
        auto value = statement->u64(column);
        if (!value) return stats_error(value.error());
        *counts[column] = *value;
    }
    // Dates written year first sort as text in calendar order, so the query's MIN is the earliest
    // day.
    auto first = statement->optional_text(5);
    if (!first) return stats_error(first.error());
    stats.first_record_date = std::move(*first);
    return stats;
}

}  // namespace history
