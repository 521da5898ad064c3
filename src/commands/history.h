#pragma once
// The history commands: dictation records and their statistics in
// history.db. Each returns the operation's result or its error text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "history/history.h"
#include "utils/result.h"

namespace commands::history {

using ::history::ArchiveStats;
using ::history::HistoryRecord;
using ::history::StatsData;

// The newest 100 records (page 1 of 100).
utils::Result<std::vector<HistoryRecord>> load_history();

utils::Result<std::vector<HistoryRecord>> load_history_paged(std::uint32_t page, std::uint32_t page_size);

utils::Result<std::uint64_t> get_history_count();

utils::Result<void> save_history(const std::vector<HistoryRecord>& records);

// The record count with the one database file.
utils::Result<ArchiveStats> get_archive_stats();

// Also the body of rebuild_stats: the sums are always computed afresh.
utils::Result<StatsData> get_full_stats();

utils::Result<HistoryRecord> add_history_record(const std::string& content, std::uint32_t duration,
                                                std::uint32_t word_count, std::uint64_t timestamp,
                                                const std::optional<std::string>& raw_content);

utils::Result<void> delete_history_record(const std::string& id);

utils::Result<void> clear_history();

}  // namespace commands::history
