/*
 * Checks the history store on a SQLite file: its tables and their migration, record ids, adding,
 * paging, replacing, deleting and the statistics. The module opens the file at db_ for itself, so
 * a test that needs an older table plants it with sql before its first call into the module, which
 * creates or migrates whatever is lacking. Clock readings and time zones are handed in or set by
 * the test, which makes ids and local days repeatable. log_ gathers the module's lines through the
 * whole test, those of opening the file included.
 */
#include "history/history.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/history_db.h"
#include "support/spdlog_capture.h"

namespace {

using namespace std::chrono;
using spdlog::level::info;
using spdlog::level::warn;
using test_support::LoggedLine;
using Rows = std::vector<std::string>;

// The table without its raw_content column, which opening the file is expected to add.
constexpr const char* kHistoryWithoutRawContent =
    "CREATE TABLE history (id TEXT PRIMARY KEY, timestamp INTEGER NOT NULL, content TEXT NOT NULL, "
    "duration INTEGER NOT NULL, word_count INTEGER NOT NULL);";

// Converts to the clock's own tick. Two readings below differ by a single nanosecond and must give
// different ids, which needs a system_clock that counts nanoseconds.
system_clock::time_point at_ns(std::int64_t ns) { return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(ns))); }

// The content follows from the timestamp ("text 7" for 7), while duration 2 and word count 3 are
// fixed, so stored rows can be written out by hand.
history::HistoryRecord record(std::string id, std::uint64_t timestamp, std::optional<std::string> raw = std::nullopt) {
    return {std::move(id), timestamp, "text " + std::to_string(timestamp), 2, 3, std::move(raw)};
}

class HistoryTest : public test_support::HistoryDbTest {
protected:
    std::vector<std::string> ids(const std::vector<history::HistoryRecord>& records) {
        std::vector<std::string> out;
        for (const auto& r : records) out.push_back(r.id);
        return out;
    }

    // A failed load is reported without ending the test and gives an empty page, which a case that
    // expects no records would match; the reported failure is what tells them apart.
    std::vector<history::HistoryRecord> page(std::uint32_t number, std::uint32_t size) {
        auto loaded = history::load_history_paged(number, size);
        EXPECT_TRUE(loaded.ok()) << loaded.error();
        return loaded ? *loaded : std::vector<history::HistoryRecord>{};
    }

    test_support::CapturedLogger log_{"history"};
};

TEST_F(HistoryTest, FreshFileGetsTheHistoryTablesAndIndex) {
    auto connection = history::get_db_connection();
    ASSERT_TRUE(connection.ok()) << connection.error();
    EXPECT_EQ(rows("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name"),
              (Rows{"table|history", "index|idx_history_timestamp", "table|stats"}));
    EXPECT_EQ(test_support::columns_of(db_, "history"),
              (Rows{"id", "timestamp", "content", "duration", "word_count", "raw_content"}));
    // The index also lists the rowid with cid -1, which the filter drops; 1 means the timestamps
    // are indexed in descending order.
    EXPECT_EQ(rows("SELECT desc FROM pragma_index_xinfo('idx_history_timestamp') WHERE cid >= 0"), Rows{"1"});
    // A new table is created with raw_content in it, so the migration step that follows finds the
    // column there. The whole list is compared, so a line more or less fails the test.
    EXPECT_EQ(log_.lines(), (std::vector<LoggedLine>{{info, "raw_content column already exists"},
                                                     {info, "Database schema initialized"}}));
}

TEST_F(HistoryTest, OlderTableGainsRawContentOnce) {
    // This must run before the first call into the module, which would otherwise create the table
    // with all six columns.
    sql(std::string(kHistoryWithoutRawContent) + "INSERT INTO history VALUES ('old', 5, 'before', 1, 1);");
    ASSERT_TRUE(history::get_db_connection().ok());
    EXPECT_TRUE(log_.has(info, "Added raw_content column to history table"));
    EXPECT_EQ(test_support::columns_of(db_, "history"),
              (Rows{"id", "timestamp", "content", "duration", "word_count", "raw_content"}));
    // Loading the page opens the file a second time. The old row has no raw text, and the column
    // is found instead of being added again.
    EXPECT_EQ(page(1, 100), (std::vector<history::HistoryRecord>{{"old", 5, "before", 1, 1, std::nullopt}}));
    EXPECT_EQ(test_support::columns_of(db_, "history").size(), 6u);
    EXPECT_TRUE(log_.has(info, "raw_content column already exists"));
}

// Another connection holds the write lock: the column cannot be added (after
// the busy time-out), which is logged, and the read goes on.
TEST_F(HistoryTest, FailedMigrationIsLoggedAndTheOperationGoesOn) {
    // The index and the stats table are there beforehand, so adding the column is the only step
    // left that has to write. Otherwise the lock would also stop the creation of those two, and
    // the test would no longer be about the migration.
    sql(std::string(kHistoryWithoutRawContent) +
        "CREATE INDEX idx_history_timestamp ON history(timestamp DESC);"
        "CREATE TABLE stats (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "INSERT INTO history VALUES ('old', 5, 'before', 1, 1);");
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &writer), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write. Other
    // connections can still read.
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto count = history::get_history_count();
    // The lock and the second connection are released before any assertion on the result, since a
    // failing ASSERT leaves the test at once.
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
    ASSERT_TRUE(count.ok()) << count.error();
    EXPECT_EQ(*count, 1u);
    EXPECT_EQ(log_.lines(), (std::vector<LoggedLine>{{warn, "Failed to add raw_content column: database is locked"},
                                                     {info, "Database schema initialized"}}));
}

// An id is the timestamp, a dash and nine digits that depend on the clock reading alone: the first
// and third cases share a reading and so the digits, though their timestamps differ.
TEST_F(HistoryTest, RecordIdsFromTheClock) {
    struct Case {
        std::uint64_t timestamp;
        std::int64_t clock_ns;
        const char* id;
    };
    // One nanosecond more changes the digits. Small values are padded with zeros to nine places,
    // and a reading before 1970 gives the same zeros as reading 0. The timestamp is unsigned and
    // printed in full, up to the largest 64-bit value.
    const Case cases[] = {
        {1712345678901, 1712345678901000000, "1712345678901-082775648"},
        {1712345678901, 1712345678901000001, "1712345678901-082792487"},
        {0, 1712345678901000000, "0-082775648"},
        {18446744073709551615u, 0, "18446744073709551615-000000000"},  // x = 12345: nothing left above bit 16
        {42, -1, "42-000000000"},                                      // before 1970
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(history::make_record_id(c.timestamp, at_ns(c.clock_ns)), c.id);
    }
}

TEST_F(HistoryTest, AddedRecordsComeBackAsStored) {
    // A fixed reading makes the id predictable. It is separate from the record's timestamp, which
    // is passed on its own.
    const auto clock = [] { return at_ns(1712345678901000000); };
    auto plain = history::add_history_record("hello", 2, 3, 1712345678901, std::nullopt, clock);
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(*plain, (history::HistoryRecord{"1712345678901-082775648", 1712345678901, "hello", 2, 3, std::nullopt}));
    // Without raw text the rawContent key is left out altogether, not written as null; the
    // polished record below shows it present.
    EXPECT_EQ(json::to_compact(*plain),
              R"({"id":"1712345678901-082775648","timestamp":1712345678901,"content":"hello","duration":2,"wordCount":3})");
    // This is the very first line, so it is logged before the file is opened and the schema lines
    // appear.
    EXPECT_EQ(log_.lines().front(), (LoggedLine{info, "Adding history record: 3 words, 2 seconds, timestamp 1712345678901, has_raw_content: false"}));
    EXPECT_TRUE(log_.has(info, "History record added successfully"));

    // The same clock reading for another record of the same timestamp: the id is taken.
    auto again = history::add_history_record("other", 1, 1, 1712345678901, std::nullopt, clock);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "Failed to insert record: UNIQUE constraint failed: history.id");

    // Pasted into the statement, this text would end the quoted literal and drop the table.
    // Getting it back unchanged shows that it was stored as plain data.
    const std::string hostile = "'); DROP TABLE history;--";
    auto polished = history::add_history_record(hostile, 4, 5, 1712345678902, "raw \"text\"",
                                                [] { return at_ns(1712345678901000001); });
    ASSERT_TRUE(polished.ok()) << polished.error();
    EXPECT_EQ(json::to_compact(*polished),
              R"({"id":"1712345678902-082792487","timestamp":1712345678902,"content":"'); DROP TABLE history;--",)"
              R"("duration":4,"wordCount":5,"rawContent":"raw \"text\""})");
    // Newest first: timestamp ...902 comes before ...901, though it was added later.
    EXPECT_EQ(page(1, 100), (std::vector<history::HistoryRecord>{*polished, *plain}));
    EXPECT_EQ(rows("SELECT content FROM history WHERE raw_content IS NOT NULL"), Rows{hostile});
}

TEST_F(HistoryTest, PagesOverOneHundredFiftyRecords) {
    std::vector<history::HistoryRecord> records;
    for (std::uint64_t t = 1; t <= 150; ++t) records.push_back(record("r" + std::to_string(t), t));
    ASSERT_TRUE(history::save_history(records).ok());
    // Both ends are included. The counter is unsigned, so `to` must be at least 1; with 0 the
    // condition would hold for ever.
    const auto newest_first = [](std::uint64_t from, std::uint64_t to) {
        std::vector<std::string> out;
        for (std::uint64_t t = from; t >= to; --t) out.push_back("r" + std::to_string(t));
        return out;
    };
    struct Case {
        std::uint32_t page, size;
        std::vector<std::string> ids;
    };
    // Pages count from 1, and a page skips the (page - 1) * size newest records: page 2 of size 7
    // skips 150 to 144 and holds 143 to 137. Page 0, size 0 and pages past the end are empty
    // lists, not errors.
    const Case cases[] = {
        {1, 100, newest_first(150, 51)},
        {2, 100, newest_first(50, 1)},
        {3, 100, {}},
        {2, 7, newest_first(143, 137)},
        {0, 100, {}},
        {1, 0, {}},
        // An offset of 32 bits would wrap to 1 here, or to 0 on the last page.
        {0, 4294967295u, {}},
        {4294967295u, 4294967295u, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.page << "/" << c.size);
        EXPECT_EQ(ids(page(c.page, c.size)), c.ids);
    }
    EXPECT_TRUE(log_.has(info, "Loading history records, page=2, size=100"));
    EXPECT_TRUE(log_.has(info, "Loaded 50 history records"));
    EXPECT_TRUE(log_.has(info, "Loaded 0 history records"));
    EXPECT_EQ(*history::get_history_count(), 150u);
}

TEST_F(HistoryTest, UnreadableRowsAreLeftOutOfThePage) {
    // An older file whose raw_content has no declared type, so a number stays a number.
    sql("CREATE TABLE history (id TEXT PRIMARY KEY, timestamp INTEGER NOT NULL, content TEXT NOT NULL, "
        "duration INTEGER NOT NULL, word_count INTEGER NOT NULL, raw_content);"
        "INSERT INTO history VALUES ('good-1', 1, 'a', 1, 1, NULL);"
        "INSERT INTO history VALUES ('number', 2, 'b', 1, 1, 42);"
        "INSERT INTO history VALUES ('negative', 3, 'c', -5, 1, NULL);"
        "INSERT INTO history VALUES ('huge', 4, 'd', 4294967296, 1, NULL);"
        "INSERT INTO history VALUES ('real', 5, 'e', 1, 1.5, NULL);"
        "INSERT INTO history VALUES ('good-2', 6, 'f', 1, 1, 'raw');");
    // Rows with a number for text, a negative or too large duration or a fractional word count are
    // skipped, and the rest still load. A page can thus hold fewer records than its size although
    // more rows exist.
    EXPECT_EQ(ids(page(1, 100)), (Rows{"good-2", "good-1"}));
    EXPECT_TRUE(log_.has(info, "Loaded 2 history records"));
    // The count is of stored rows, readable or not, so it can exceed what the pages return.
    EXPECT_EQ(*history::get_history_count(), 6u);
}

TEST_F(HistoryTest, SaveReplacesEverythingOrNothing) {
    ASSERT_TRUE(history::save_history({record("a", 1), record("b", 2, "raw")}).ok());
    EXPECT_TRUE(log_.has(info, "Saving 2 history records (replacing all)"));
    EXPECT_TRUE(log_.has(info, "History saved successfully"));
    // Taken as the reference for both failed saves below. rows joins the columns with | and shows
    // an empty one as NULL.
    const Rows before = rows("SELECT * FROM history ORDER BY id");
    EXPECT_EQ(before, (Rows{"a|1|text 1|2|3|NULL", "b|2|text 2|2|3|raw"}));

    // The third record repeats an id after two that fit. Finding the old rows afterwards shows
    // that neither the removal of a and b nor the insertion of c was kept: the replacement is one
    // unit.
    auto shared = history::save_history({record("c", 3), record("same", 4), record("same", 5)});
    ASSERT_FALSE(shared.ok());
    EXPECT_EQ(shared.error(), "Failed to insert record: UNIQUE constraint failed: history.id");
    EXPECT_EQ(rows("SELECT * FROM history ORDER BY id"), before);

    // Timestamps are unsigned here, but SQLite integers are signed 64-bit. The largest unsigned
    // value is refused rather than stored as -1, and this refusal also leaves the old rows in
    // place.
    auto too_large = history::save_history({record("d", 18446744073709551615u)});
    ASSERT_FALSE(too_large.ok());
    EXPECT_EQ(too_large.error(),
              "Failed to insert record: parameter 2: integer 18446744073709551615 is larger than SQLite stores "
              "(9223372036854775807)");
    EXPECT_EQ(rows("SELECT * FROM history ORDER BY id"), before);

    // An empty list is a valid save and leaves the table empty.
    ASSERT_TRUE(history::save_history({}).ok());
    EXPECT_EQ(*history::get_history_count(), 0u);
}

TEST_F(HistoryTest, DeleteAndClear) {
    ASSERT_TRUE(history::save_history({record("a", 1), record("b", 2)}).ok());
    ASSERT_TRUE(history::delete_history_record("a").ok());
    EXPECT_TRUE(log_.has(info, "Deleting history record: a"));
    EXPECT_TRUE(log_.has(info, "History record deleted successfully"));
    // An unknown id is still a success, but it is logged as a warning in place of the usual
    // success line.
    ASSERT_TRUE(history::delete_history_record("nope").ok());
    EXPECT_TRUE(log_.has(warn, "History record not found: nope"));
    EXPECT_EQ(rows("SELECT id FROM history"), Rows{"b"});
    ASSERT_TRUE(history::clear_history().ok());
    EXPECT_TRUE(log_.has(info, "Clearing all history records"));
    EXPECT_TRUE(log_.has(info, "All history records cleared"));
    EXPECT_EQ(*history::get_history_count(), 0u);
}

TEST_F(HistoryTest, StatisticsOnAnEmptyTable) {
    // todayDate depends on the local zone, so the zone is fixed before anything is computed.
    test_support::ScopedTimeZone zone("UTC");
    auto connection = history::get_db_connection();
    ASSERT_TRUE(connection.ok());
    // The moment taken as now is passed in: 2024-04-05 04:00 UTC. SQL's SUM over no rows is NULL,
    // yet the totals must come out as 0; only the first record's date stays null.
    auto stats = history::compute_stats_from_history(*connection, at_ns(1712289600000000000));
    ASSERT_TRUE(stats.ok()) << stats.error();
    EXPECT_EQ(json::to_compact(*stats),
              R"({"totalDuration":0,"totalWords":0,"totalCount":0,"todayCount":0,"todayDate":"2024-04-05",)"
              R"("firstRecordDate":null,"activeDays":0})");
}

TEST_F(HistoryTest, StatisticsFollowTheLocalDay) {
    // 2024-04-04 23:59 and 2024-04-05 00:01 in Shanghai (UTC+8); now is
    // 2024-04-05 12:00 there, 04:00 in UTC.
    ASSERT_TRUE(history::save_history({{"late", 1712246340000, "a", 10, 3, std::nullopt},
                                       {"early", 1712246460999, "b", 20, 4, std::nullopt}})
                    .ok());
    struct Case {
        const char* zone;
        history::StatsData stats;
    };
    // The totals 10 + 20 and 3 + 4 do not depend on the zone. In Shanghai midnight falls between
    // the two records, which gives one record today and two active days. In UTC they are at 15:59
    // and 16:01 on 4 April, so there is none today and one active day.
    const Case cases[] = {
        {"Asia/Shanghai", {30, 7, 2, 1, "2024-04-05", "2024-04-04", 2}},
        {"UTC", {30, 7, 2, 0, "2024-04-05", "2024-04-04", 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        // Set before the statistics are computed and held until the end of the round, so the next
        // case starts with a zone of its own.
        test_support::ScopedTimeZone zone(c.zone);
        auto connection = history::get_db_connection();
        ASSERT_TRUE(connection.ok());
        auto stats = history::compute_stats_from_history(*connection, at_ns(1712289600000000000));
        ASSERT_TRUE(stats.ok()) << stats.error();
        EXPECT_EQ(*stats, c.stats);
    }
}

// A page would skip a row with a negative duration, but the sums take in all rows, so a total
// below zero fails the whole computation rather than being reported as a count.
TEST_F(HistoryTest, StatisticsRefuseSumsThatAreNoCounts) {
    // raw_content is already in this table, so opening the file has no column to add and the
    // planted row stays as it is.
    sql("CREATE TABLE history (id TEXT PRIMARY KEY, timestamp INTEGER NOT NULL, content TEXT NOT NULL, "
        "duration INTEGER NOT NULL, word_count INTEGER NOT NULL, raw_content TEXT);"
        "INSERT INTO history VALUES ('a', 1, 'a', -5, 1, NULL);");
    auto connection = history::get_db_connection();
    ASSERT_TRUE(connection.ok());
    auto stats = history::compute_stats_from_history(*connection);
    ASSERT_FALSE(stats.ok());
    EXPECT_EQ(stats.error(), "Failed to compute stats: column 0 (total_duration): integer -5 out of range for u64");
}

}  // namespace
