/*
 * Passes the history commands on to the store and adds little of its own: a fixed first page, the
 * archive figures and a connection for the statistics. Errors from the store reach the caller
 * unchanged.
 */
#include "commands/history.h"

namespace commands::history {

namespace store = ::history;

utils::Result<std::vector<HistoryRecord>> load_history() { return store::load_history_paged(1, 100); }

utils::Result<std::vector<HistoryRecord>> load_history_paged(std::uint32_t page, std::uint32_t page_size) {
    return store::load_history_paged(page, page_size);
}

utils::Result<std::uint64_t> get_history_count() { return store::get_history_count(); }

utils::Result<void> save_history(const std::vector<HistoryRecord>& records) { return store::save_history(records); }

utils::Result<ArchiveStats> get_archive_stats() {
    auto count = store::get_history_count();
    if (!count) return std::move(count).take_error();
    // The first value is a constant 1, the number of database files; just the record count is
    // looked up, so an empty history gives 1 and 0.
    return ArchiveStats{1, *count};
}

utils::Result<StatsData> get_full_stats() {
    // The computation works on a connection handed to it, so this command opens one for the call
    // and gives it up on return.
    auto connection = store::get_db_connection();
    if (!connection) return std::move(connection).take_error();
    return store::compute_stats_from_history(*connection);
}

utils::Result<HistoryRecord> add_history_record(const std::string& content, std::uint32_t duration,
                                                std::uint32_t word_count, std::uint64_t timestamp,
                                                const std::optional<std::string>& raw_content) {
    return store::add_history_record(content, duration, word_count, timestamp, raw_content);
}

utils::Result<void> delete_history_record(const std::string& id) { return store::delete_history_record(id); }

utils::Result<void> clear_history() { return store::clear_history(); }

}  // namespace commands::history
