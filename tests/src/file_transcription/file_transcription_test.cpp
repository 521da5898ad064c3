/*
 * Exercises the file_transcription store on the SQLite file at db_, which comes from the fixture's
 * base class. Saving, loading, deleting and clearing go through the module, while sql, rows and
 * columns_of work on the same file directly, to plant older tables or unreadable rows and to see
 * what was really stored. Order counts: a planted table has to exist before the module first opens
 * the file, and a planted row needs a table that is already there. Log lines are part of the
 * expected behaviour and are read from log_.
 */
#include "file_transcription/file_transcription.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "history/history.h"
#include "support/history_db.h"
#include "support/spdlog_capture.h"

namespace {

using spdlog::level::info;
using test_support::LoggedLine;
using Rows = std::vector<std::string>;
using file_transcription::FileTranscriptionRecord;

// The table with its first nine columns only. The five polishing columns are left out, so opening
// such a file has to add them.
constexpr const char* kBaseTable =
    "CREATE TABLE file_transcriptions (id TEXT PRIMARY KEY, filename TEXT NOT NULL, file_path TEXT, "
    "file_size INTEGER NOT NULL, duration INTEGER NOT NULL, transcript_text TEXT NOT NULL, "
    "word_count INTEGER NOT NULL, timestamp INTEGER NOT NULL, asr_model_id TEXT NOT NULL);";

// Order matters twice: a fresh table must list its columns exactly so, and the entries from index
// 9 on are the ones an older table gains. The first nine match kBaseTable.
const Rows kAllColumns = {"id", "filename", "file_path", "file_size", "duration", "transcript_text", "word_count",
                          "timestamp", "asr_model_id", "processed_text", "ai_status", "ai_error", "ai_model_id",
                          "ai_prompt_name"};

// Fills the record by position, so the values must follow the field order of the struct. The last
// five, the polishing fields, stay empty.
FileTranscriptionRecord record(std::string id, std::uint64_t timestamp) {
    return {std::move(id), "a.wav", std::nullopt, 1024, 60, "text", 1, timestamp, "sensevoice",
            std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

class FileTranscriptionTest : public test_support::HistoryDbTest {
protected:
    // A failed load is reported without ending the test and comes back as an empty list, so
    // callers check the size before they index.
    std::vector<FileTranscriptionRecord> load() {
        auto loaded = file_transcription::load_file_transcription_history();
        EXPECT_TRUE(loaded.ok()) << loaded.error();
        return loaded ? *loaded : std::vector<FileTranscriptionRecord>{};
    }

    test_support::CapturedLogger log_{"file_transcription"};
};

TEST_F(FileTranscriptionTest, FreshFileGetsOnlyItsOwnTable) {
    ASSERT_TRUE(file_transcription::get_file_db_connection().ok());
    // SQLite makes an index of its own for a TEXT primary key, named sqlite_autoindex_...; the
    // filter keeps it out of the list.
    EXPECT_EQ(rows("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name"),
              (Rows{"table|file_transcriptions", "index|idx_file_transcriptions_timestamp"}));
    EXPECT_EQ(test_support::columns_of(db_, "file_transcriptions"), kAllColumns);
    EXPECT_EQ(rows("SELECT desc FROM pragma_index_xinfo('idx_file_transcriptions_timestamp') WHERE cid >= 0"),
              Rows{"1"});
    EXPECT_EQ(log_.lines(), (std::vector<LoggedLine>{{info, "File transcription schema initialized"}}));
}

TEST_F(FileTranscriptionTest, OlderTablesGainExactlyTheMissingColumns) {
    struct Case {
        const char* name;
        std::string fixture;
    };
    const Case cases[] = {
        {"nine base columns", std::string(kBaseTable) + "INSERT INTO file_transcriptions VALUES "
                                                        "('old', 'o.wav', NULL, 1, 2, 't', 3, 4, 'm');"},
        {"ai_status already there",
         std::string(kBaseTable) + "ALTER TABLE file_transcriptions ADD COLUMN ai_status TEXT;"
                                   "INSERT INTO file_transcriptions VALUES ('old', 'o.wav', NULL, 1, 2, 't', 3, 4, 'm', 'done');"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from no file. Otherwise the CREATE TABLE of the second fixture would
        // meet the table of the first.
        std::filesystem::remove(db_);
        sql(c.fixture);
        const Rows before = test_support::columns_of(db_, "file_transcriptions");
        ASSERT_TRUE(file_transcription::get_file_db_connection().ok());
        const Rows after = test_support::columns_of(db_, "file_transcriptions");
        // The columns it had, then the missing ones in their fixed order.
        Rows expected = before;
        // ALTER TABLE appends, so the order can differ from kAllColumns. In the second case
        // ai_status stays at index 9 and is followed by processed_text, ai_error, ai_model_id and
        // ai_prompt_name.
        for (std::size_t i = 9; i < kAllColumns.size(); ++i) {
            if (std::find(before.begin(), before.end(), kAllColumns[i]) == before.end()) expected.push_back(kAllColumns[i]);
        }
        EXPECT_EQ(after, expected);
        // Opening the file again must find nothing left to add.
        ASSERT_TRUE(file_transcription::get_file_db_connection().ok());
        EXPECT_EQ(test_support::columns_of(db_, "file_transcriptions"), after);
        const auto loaded = load();
        ASSERT_EQ(loaded.size(), 1u);
        EXPECT_EQ(loaded[0].asr_model_id, "m");
    }
    // The history tables are not this module's to make.
    EXPECT_TRUE(rows("SELECT name FROM sqlite_master WHERE name = 'history'").empty());
}

// A second save under the same id is no error and no full overwrite: the five polishing fields are
// taken from the new record, empty ones included, and the rest of the row stays as first saved.
TEST_F(FileTranscriptionTest, SaveAgainReplacesOnlyThePolishingFields) {
    FileTranscriptionRecord first = record("f1", 10);
    first.file_path = "/audio/a.wav";
    first.processed_text = "polished";
    first.ai_status = "done";
    first.ai_model_id = "llm";
    ASSERT_TRUE(file_transcription::save_file_transcription(first).ok());
    EXPECT_TRUE(log_.has(info, "File transcription saved: f1"));

    FileTranscriptionRecord second = record("f1", 99);
    second.filename = "other.wav";
    second.transcript_text = "another text";
    second.ai_error = "timeout";
    ASSERT_TRUE(file_transcription::save_file_transcription(second).ok());

    // Starting from the first record shows what survives: a.wav, the old text and timestamp 10
    // rather than 99. The second record's empty fields wipe "polished", "done" and "llm".
    FileTranscriptionRecord expected = first;
    expected.processed_text = std::nullopt;
    expected.ai_status = std::nullopt;
    expected.ai_error = "timeout";
    expected.ai_model_id = std::nullopt;
    EXPECT_EQ(load(), std::vector<FileTranscriptionRecord>{expected});
    // Empty fields are written as null, not left out. The history record differs here: it drops
    // rawContent when there is none.
    EXPECT_EQ(json::to_compact(load()[0]),
              R"({"id":"f1","filename":"a.wav","filePath":"/audio/a.wav","fileSize":1024,"duration":60,)"
              R"("transcriptText":"text","wordCount":1,"timestamp":10,"asrModelId":"sensevoice","processedText":null,)"
              R"("aiStatus":null,"aiError":"timeout","aiModelId":null,"aiPromptName":null})");
}

TEST_F(FileTranscriptionTest, ListsTheNewestHundred) {
    for (std::uint64_t t = 1; t <= 150; ++t) {
        // 151 is prime, so t * 7 % 151 gives each of 1 to 150 once but out of order (1 gives 7, 22
        // gives 3). Rows listed in the order of insertion would therefore fail the checks below.
        ASSERT_TRUE(file_transcription::save_file_transcription(record("f" + std::to_string(t), t * 7 % 151)).ok());
    }
    const auto loaded = load();
    ASSERT_EQ(loaded.size(), 100u);
    EXPECT_EQ(loaded.front().timestamp, 150u);
    // The hundred newest of 1 to 150 run from 150 down to 51.
    EXPECT_EQ(loaded.back().timestamp, 51u);
    for (std::size_t i = 1; i < loaded.size(); ++i) EXPECT_GT(loaded[i - 1].timestamp, loaded[i].timestamp);
}

// Loading is all or nothing: one row that does not fit the record fails the whole list, and the
// error names the column by index and name. A history page leaves such rows out instead.
TEST_F(FileTranscriptionTest, OneUnreadableRowFailsTheList) {
    struct Case {
        const char* row;
        const char* error;
    };
    // Each row breaks one column. 4294967296 is one more than 32 bits hold. SQLite's column
    // affinity leaves 2.5 a real in an INTEGER column and X'00' a blob in a TEXT column, so these
    // values do reach the reader.
    const Case cases[] = {
        {"('bad', 'b.wav', NULL, -1, 2, 't', 3, 5, 'm', NULL, NULL, NULL, NULL, NULL)",
         "Failed to collect records: column 3 (file_size): integer -1 out of range for u64"},
        {"('bad', 'b.wav', NULL, 1, 4294967296, 't', 3, 5, 'm', NULL, NULL, NULL, NULL, NULL)",
         "Failed to collect records: column 4 (duration): integer 4294967296 out of range for u32"},
        {"('bad', 'b.wav', NULL, 1, 2.5, 't', 3, 5, 'm', NULL, NULL, NULL, NULL, NULL)",
         "Failed to collect records: column 4 (duration): expected an integer, found real"},
        {"('bad', 'b.wav', NULL, 1, 2, 't', 3, 5, 'm', NULL, NULL, NULL, NULL, X'00')",
         "Failed to collect records: column 13 (ai_prompt_name): expected text, found blob"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        // Clearing comes first: it removes the previous round's 'bad' row, whose id would
        // otherwise collide, and in the first round it brings the table into being.
        ASSERT_TRUE(file_transcription::clear_file_transcription_history().ok());
        ASSERT_TRUE(file_transcription::save_file_transcription(record("good", 1)).ok());
        // Raw SQL is needed because a FileTranscriptionRecord cannot hold these values. The row
        // lists all fourteen columns in table order.
        sql(std::string("INSERT INTO file_transcriptions VALUES ") + c.row);
        auto loaded = file_transcription::load_file_transcription_history();
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error(), c.error);
    }
}

TEST_F(FileTranscriptionTest, DeleteAndClear) {
    ASSERT_TRUE(file_transcription::save_file_transcription(record("a", 1)).ok());
    ASSERT_TRUE(file_transcription::save_file_transcription(record("b", 2)).ok());
    ASSERT_TRUE(file_transcription::delete_file_transcription("a").ok());
    // An unknown id still succeeds and logs the same line as a real deletion, so the log does not
    // tell whether a row was there.
    ASSERT_TRUE(file_transcription::delete_file_transcription("nope").ok());
    EXPECT_TRUE(log_.has(info, "File transcription deleted: a"));
    EXPECT_TRUE(log_.has(info, "File transcription deleted: nope"));
    EXPECT_EQ(rows("SELECT id FROM file_transcriptions"), Rows{"b"});
    ASSERT_TRUE(file_transcription::clear_file_transcription_history().ok());
    // Clearing a table that is already empty succeeds too.
    ASSERT_TRUE(file_transcription::clear_file_transcription_history().ok());
    EXPECT_TRUE(log_.has(info, "File transcription history cleared"));
    EXPECT_TRUE(load().empty());
}

// History and file transcriptions live in one database file. Each module makes its own tables when
// it opens the file, and clearing one must leave the rows of the other alone.
TEST_F(FileTranscriptionTest, BothModulesShareTheFile) {
    ASSERT_TRUE(history::save_history({{"h", 1, "c", 1, 1, std::nullopt}}).ok());
    ASSERT_TRUE(file_transcription::save_file_transcription(record("f", 1)).ok());
    ASSERT_TRUE(file_transcription::clear_file_transcription_history().ok());
    EXPECT_EQ(*history::get_history_count(), 1u);
    EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              (Rows{"file_transcriptions", "history", "stats"}));
}

}  // namespace
