#pragma once
// The dictation history: one row per finished dictation in the table
// history of history.db. Every operation opens its own connection, runs its
// statements and closes it again; no lock covers the file and nothing is
// kept in memory between calls. Log lines go to the target "history".

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.h"
#include "sqlite/database.h"
#include "utils/result.h"

namespace history {

struct HistoryRecord {
    std::string id;                          // "<timestamp>-<nine digits>"
    std::uint64_t timestamp = 0;             // ms since 1970-01-01 UTC, as the caller gave it
    std::string content;                     // the delivered text
    std::uint32_t duration = 0;              // whole seconds
    std::uint32_t word_count = 0;
    std::optional<std::string> raw_content;  // the text before polishing, when it was polished

    bool operator==(const HistoryRecord&) const = default;
};

// Sums over the whole table; dates are local "%Y-%m-%d".
struct StatsData {
    std::uint64_t total_duration = 0;
    std::uint64_t total_words = 0;
    std::uint64_t total_count = 0;
    std::uint64_t today_count = 0;
    std::string today_date;
    std::optional<std::string> first_record_date;  // none without records
    std::uint64_t active_days = 0;

    bool operator==(const StatsData&) const = default;
};

struct ArchiveStats {
    std::uint32_t file_count = 1;  // the one database file
    std::uint64_t total_records = 0;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// History.db with the tables history and stats and the index
// idx_history_timestamp in place (an older history table gains
// raw_content). Fails with the folder's text, "Failed to open database: {}"
// or "Failed to init database schema: {}"; the file is never replaced.
utils::Result<sqlite::Connection> get_db_connection();

// The identifier of a record: the timestamp in decimal, "-", and nine
// digits mixed from the clock reading (0 for a reading before 1970).
std::string make_record_id(std::uint64_t timestamp, std::chrono::system_clock::time_point reading);

// Stores a new record under an identifier from clock; "Failed to insert
// record: {}" (also when the identifier is taken).
utils::Result<HistoryRecord> add_history_record(const std::string& content, std::uint32_t duration,
                                                std::uint32_t word_count, std::uint64_t timestamp,
                                                const std::optional<std::string>& raw_content,
                                                const Clock& clock = std::chrono::system_clock::now);

// Replaces the whole table with records, all or nothing.
utils::Result<void> save_history(const std::vector<HistoryRecord>& records);

// Newest first; page counted from 1 (page 0 and page size 0 give nothing).
// Rows that cannot be read as records are left out.
utils::Result<std::vector<HistoryRecord>> load_history_paged(std::uint32_t page, std::uint32_t page_size);

utils::Result<std::uint64_t> get_history_count();

// An id that matches no record is no error.
utils::Result<void> delete_history_record(const std::string& id);

utils::Result<void> clear_history();

// The statistics on an open connection, with today taken from now in the
// process's time zone (the one SQLite's 'localtime' uses).
utils::Result<StatsData> compute_stats_from_history(sqlite::Connection& connection,
                                                    std::chrono::system_clock::time_point now =
                                                        std::chrono::system_clock::now());

}  // namespace history

template <>
struct json::Record<history::HistoryRecord> {
    using T = history::HistoryRecord;
    static constexpr std::string_view expecting = "struct HistoryRecord";
    static constexpr auto fields = std::tuple{
        json::field("id", &T::id),
        json::field("timestamp", &T::timestamp),
        json::field("content", &T::content),
        json::field("duration", &T::duration),
        json::field("wordCount", &T::word_count),
        json::field("rawContent", &T::raw_content).omit_if_none(),
    };
};

template <>
struct json::Record<history::StatsData> {
    using T = history::StatsData;
    static constexpr std::string_view expecting = "struct StatsData";
    static constexpr auto fields = std::tuple{
        json::field("totalDuration", &T::total_duration),
        json::field("totalWords", &T::total_words),
        json::field("totalCount", &T::total_count),
        json::field("todayCount", &T::today_count),
        json::field("todayDate", &T::today_date),
        json::field("firstRecordDate", &T::first_record_date),
        json::field("activeDays", &T::active_days),
    };
};

template <>
struct json::Record<history::ArchiveStats> {
    using T = history::ArchiveStats;
    static constexpr std::string_view expecting = "struct ArchiveStats";
    static constexpr auto fields = std::tuple{
        json::field("fileCount", &T::file_count),
        json::field("totalRecords", &T::total_records),
    };
};
