/*
 * Stores, pages, counts and deletes dictation rows, each operation on a connection of its own from
 * get_db_connection. Adding and replacing share the insert helper, and paging turns rows back into
 * records through read_record, so the statements' column order and both helpers must agree.
 * Failures return early with a prefix that names the step, except that errors from
 * get_db_connection pass through unchanged. Only the full replacement opens an explicit
 * transaction.
 */
#include "history/history.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "utils/log_target.h"

namespace history {

namespace {

// insert fills ?1 to ?6 by position, so a new column has to be added here and in its value list at
// the same place.
constexpr std::string_view kInsert =
    "INSERT INTO history (id, timestamp, content, duration, word_count, raw_content) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
// read_record fetches these columns by index, counted from 0; a change to the select list must be
// repeated there. The descending timestamp is also the order of idx_history_timestamp.
constexpr std::string_view kPage =
    "SELECT id, timestamp, content, duration, word_count, raw_content FROM history "
    "ORDER BY timestamp DESC LIMIT ?1 OFFSET ?2";

std::shared_ptr<spdlog::logger> logger() { return utils::log_target("history"); }

utils::Result<std::uint64_t> insert(sqlite::Connection& connection, const HistoryRecord& record) {
    return connection.execute(kInsert, {record.id, record.timestamp, record.content, record.duration,
                                        record.word_count, record.raw_content});
}

// One row of the page statement, or why it is no record.
utils::Result<HistoryRecord> read_record(const sqlite::Statement& row) {
    // Each column is checked before the next is read, and the first that fails gives the error for
    // the whole row.
    HistoryRecord record;
    auto id = row.text(0);
    if (!id) return std::move(id).take_error();
    auto timestamp = row.u64(1);
    if (!timestamp) return std::move(timestamp).take_error();
    auto content = row.text(2);
    if (!content) return std::move(content).take_error();
    auto duration = row.u32(3);
    if (!duration) return std::move(duration).take_error();
    auto word_count = row.u32(4);
    if (!word_count) return std::move(word_count).take_error();
    // raw_content may be NULL in the table, hence the optional reader here.
    auto raw_content = row.optional_text(5);
    if (!raw_content) return std::move(raw_content).take_error();
    return HistoryRecord{std::move(*id), *timestamp, std::move(*content), *duration, *word_count,
                         std::move(*raw_content)};
}

}  // namespace

std::string make_record_id(std::uint64_t timestamp, std::chrono::system_clock::time_point reading) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(reading.time_since_epoch());
    std::uint32_t n = 0;
    // A reading before 1970 counts negative and skips the mixing, so the identifier then ends in
    // "-000000000".
    if (since_epoch.count() >= 0) {
        const auto t = static_cast<std::uint64_t>(since_epoch.count());
        // A reading of 1 ns gives x = 1103527590; shifted right by 16 bits that is 16838, so
        // timestamp 5 yields "5-000016838".
        const std::uint64_t x = t * 1103515245u + 12345u;  // wraps modulo 2^64
        // The remainder is at most 999999999, which keeps the suffix within the nine digits that
        // {:09} pads to.
        n = static_cast<std::uint32_t>(x >> 16) % 1000000000u;
    }
    return fmt::format("{}-{:09}", timestamp, n);
}

utils::Result<HistoryRecord> add_history_record(const std::string& content, std::uint32_t duration,
                                                std::uint32_t word_count, std::uint64_t timestamp,
                                                const std::optional<std::string>& raw_content, const Clock& clock) {
    // Logs counts and whether raw text is present, not the dictated text itself.
    logger()->info("Adding history record: {} words, {} seconds, timestamp {}, has_raw_content: {}", word_count,
                duration, timestamp, raw_content.has_value());
    auto connection = get_db_connection();
    if (!connection) return std::move(connection).take_error();
    // The clock feeds only the identifier's suffix; the stored timestamp is the caller's. Records
    // with equal timestamps are told apart by that suffix alone, and a repeated identifier breaks
    // the primary key, so the insert fails.
    HistoryRecord record{make_record_id(timestamp, clock()), timestamp, content, duration, word_count, raw_content};
    if (auto inserted = insert(*connection, record); !inserted) {
        return utils::fail("Failed to insert record: " + inserted.error());
    }
    logger()->info("History record added successfully");
    return record;
}

utils::Result<void> save_history(const std::vector<HistoryRecord>& records) {
    logger()->info("Saving {} history records (replacing all)", records.size());
    auto connection = get_db_connection();
    if (!connection) return std::move(connection).take_error();
    // Dropped before committing, the transaction rolls back.
    auto transaction = sqlite::Transaction::begin(*connection);
    if (!transaction) return utils::fail("Failed to start transaction: " + transaction.error());
    // Runs inside the transaction, so an early return further down brings the old rows back.
    if (auto cleared = connection->execute("DELETE FROM history"); !cleared) {
        return utils::fail("Failed to clear history: " + cleared.error());
    }
    // Two records with the same id fail at the second insert, and the table keeps its previous
    // content. An empty list runs no insert and commits an empty table.
    for (const HistoryRecord& record : records) {
        if (auto inserted = insert(*connection, record); !inserted) {
            return utils::fail("Failed to insert record: " + inserted.error());
        }
    }
    if (auto committed = transaction->commit(); !committed) {
        return utils::fail("Failed to commit transaction: " + committed.error());
    }
    logger()->info("History saved successfully");
    return {};
}

utils::Result<std::vector<HistoryRecord>> load_history_paged(std::uint32_t page, std::uint32_t page_size) {
    logger()->info("Loading history records, page={}, size={}", page, page_size);
    auto connection = get_db_connection();
    if (!connection) return std::move(connection).take_error();
    std::vector<HistoryRecord> records;
    // Page 0 skips the query and returns an empty list; the check also keeps the unsigned page - 1
    // from wrapping round to the largest page.
    if (page > 0) {
        // Counted in 64 bits, so no page wraps round to an earlier one.
        const std::uint64_t offset = std::min<std::uint64_t>(
            std::uint64_t{page - 1} * page_size, std::numeric_limits<std::int64_t>::max());
        // Page 3 with size 20 skips 2 * 20 = 40 rows. The cap on offset is needed because SQLite
        // integers are signed 64-bit, while the product of two 32-bit values can exceed that
        // range.
        auto statement = connection->prepare(kPage);
        if (!statement) return utils::fail("Failed to prepare query: " + statement.error());
        if (auto bound = statement->bind({page_size, offset}); !bound) {
            return utils::fail("Failed to query history: " + bound.error());
        }
        // The first step is checked on its own, so a query that fails at once gives an error and
        // not an empty list.
        auto row = statement->step();
        if (!row) return utils::fail("Failed to query history: " + row.error());
        // A failing step after the first ends the list with what was read.
        while (row && *row) {
            // An unreadable row is dropped but still counts towards LIMIT, so a page shorter than
            // page_size does not prove that it is the last.
            if (auto record = read_record(*statement)) records.push_back(std::move(*record));
            row = statement->step();
        }
    }
    logger()->info("Loaded {} history records", records.size());
    return records;
}

utils::Result<std::uint64_t> get_history_count() {
    auto connection = get_db_connection();
    if (!connection) return std::move(connection).take_error();
    auto statement = connection->prepare("SELECT COUNT(*) FROM history");
    if (!statement) return utils::fail("Failed to count history: " + statement.error());
    auto row = statement->step();
    if (!row) return utils::fail("Failed to count history: " + row.error());
    // COUNT(*) without grouping yields exactly one row, 0 for an empty table, so the value is read
    // without testing *row.
    auto count = statement->u64(0);
    if (!count) return utils::fail("Failed to count history: " + count.error());
    return *count;
}

utils::Result<void> delete_history_record(const std::string& id) {
    logger()->info("Deleting history record: {}", id);
    auto connection = get_db_connection();
    if (!connection) return std::move(connection).take_error();
    auto deleted = connection->execute("DELETE FROM history WHERE id = ?1", {id});
    if (!deleted) return utils::fail("Failed to delete record: " + deleted.error());
    // The id is the primary key, so the count of deleted rows is 0 or 1; 0 is logged as a warning
    // and still returns success.
    if (*deleted > 0) {
        logger()->info("History record deleted successfully");
    } else {
        logger()->warn("History record not found: {}", id);
    }
    return {};
}

utils::Result<void> clear_history() {
    logger()->info("Clearing all history records");
    auto connection = get_db_connection();
    if (!connection) return std::move(connection).take_error();
    // SQLite runs a lone statement as its own transaction, so the delete is all or nothing without
    // the explicit one save_history needs.
    if (auto cleared = connection->execute("DELETE FROM history"); !cleared) {
        return utils::fail("Failed to clear history: " + cleared.error());
    }
    logger()->info("All history records cleared");
    return {};
}

}  // namespace history
