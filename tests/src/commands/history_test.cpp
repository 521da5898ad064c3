// The history and file-transcription commands through the dispatcher, in a
// temporary HOME.
#include "commands/history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "paths/paths.h"
#include "src/dispatcher/harness.h"
#include "support/history_db.h"

namespace {

namespace fs = std::filesystem;

// The base class provides the temporary folder and the paths user_data_ and db_. As a base it is
// constructed before app, so the harness starts with that folder in place.
class HistoryCommandsTest : public test_support::HistoryDbTest {
protected:
    // The text is the command's JSON result, or its message after "error: ".
    std::string answer(const std::string& name, const std::string& payload = "{}") {
        return app.answer_text(name, payload);
    }

    test_support::DispatchHarness app;
};

struct Call {
    const char* name;
    const char* payload;
};

// One valid call of each of the fourteen commands.
const Call kCalls[] = {
    {"load_history", "{}"},
    {"load_history_paged", R"({"page":1,"pageSize":10})"},
    {"get_history_count", "{}"},
    {"save_history", R"({"history":[]})"},
    {"get_archive_stats", "{}"},
    {"get_full_stats", "{}"},
    {"add_history_record", R"({"content":"c","duration":1,"wordCount":1,"timestamp":1})"},
    {"delete_history_record", R"({"id":"x"})"},
    {"clear_history", "{}"},
    {"rebuild_stats", "{}"},
    {"load_file_transcription_history", "{}"},
    {"save_file_transcription", R"({"record":["f","a.wav",null,1,2,"t",3,4,"m"]})"},
    {"delete_file_transcription", R"({"id":"x"})"},
    {"clear_file_transcription_history", "{}"},
};

// Tells which of the two schemas a command sets up. The words are searched for anywhere in the
// name, as they stand in the middle, and four of the fourteen match.
bool is_file_command(const std::string& name) { return name.find("file_transcription") != std::string::npos; }

TEST_F(HistoryCommandsTest, HistoryCommands) {
    // The dates in the statistics depend on the time zone. A timestamp of 1000 lies just after the
    // epoch, which west of UTC would still be 1969-12-31.
    test_support::ScopedTimeZone zone("UTC");
    EXPECT_EQ(answer("load_history"), "[]");
    const std::string added = answer("add_history_record", R"({"content":"hi","duration":2,"wordCount":1,"timestamp":1000})");
    // The part of the id after the dash is not known in advance, so the answer is checked by its
    // two ends. A record without rawContent leaves that key out and does not write null.
    ASSERT_TRUE(added.starts_with(R"({"id":"1000-)")) << added;
    EXPECT_TRUE(added.ends_with(R"(","timestamp":1000,"content":"hi","duration":2,"wordCount":1})")) << added;
    const std::string polished = answer(
        "add_history_record", R"({"content":"Hi.","duration":3,"wordCount":1,"timestamp":2000,"rawContent":"hi"})");
    EXPECT_TRUE(polished.ends_with(R"("rawContent":"hi"})")) << polished;
    // The newest record comes first. Pages count from 1, so page 2 with one record per page holds
    // the older one.
    EXPECT_EQ(answer("load_history"), "[" + polished + "," + added + "]");
    EXPECT_EQ(answer("load_history_paged", R"({"page":2,"pageSize":1})"), "[" + added + "]");
    EXPECT_EQ(answer("get_history_count"), "2");
    EXPECT_EQ(answer("get_archive_stats"), R"({"fileCount":1,"totalRecords":2})");
    // The sums are 2 + 3 seconds and 1 + 1 words, and both records fall on one day, hence one
    // active day. Today's date varies, so the text is checked on either side of it.
    const std::string stats = answer("get_full_stats");
    EXPECT_TRUE(stats.starts_with(R"({"totalDuration":5,"totalWords":2,"totalCount":2,"todayCount":0,"todayDate":")"))
        << stats;
    EXPECT_TRUE(stats.ends_with(R"(","firstRecordDate":"1970-01-01","activeDays":1})")) << stats;
    EXPECT_EQ(answer("rebuild_stats"), stats);

    // Both forms of a record; a missing or repeated key refuses the whole list.
    EXPECT_EQ(answer("save_history", R"({"history":[["a",5,"x",1,2,null],{"id":"b","timestamp":6,"content":"y",)"
                                     R"("duration":1,"wordCount":2,"rawContent":"r","extra":0}]})"),
              "null");
    // The saved list replaces the two earlier records and is returned by timestamp, newest first,
    // not in the order given. The array form lists id, timestamp, content, duration, wordCount and
    // rawContent; its null and the unknown key "extra" are dropped.
    EXPECT_EQ(answer("load_history"),
              R"([{"id":"b","timestamp":6,"content":"y","duration":1,"wordCount":2,"rawContent":"r"},)"
              R"({"id":"a","timestamp":5,"content":"x","duration":1,"wordCount":2}])");
    EXPECT_EQ(answer("save_history", R"({"history":[{"id":"c","timestamp":1,"duration":1,"wordCount":1}]})"),
              "error: invalid args `history` for command `save_history`: missing field `content`");
    // The array form needs all six places. The last may be null but may not be left out.
    EXPECT_EQ(answer("save_history", R"({"history":[["c",1,"x",1,1]]})"),
              "error: invalid args `history` for command `save_history`: "
              "invalid length 5, expected struct HistoryRecord with 6 elements");
    // Still the two records from before: a refused list has not emptied the history.
    EXPECT_EQ(answer("get_history_count"), "2");

    EXPECT_EQ(answer("delete_history_record", R"({"id":"a"})"), "null");
    // Deleting an id that is already gone is no error.
    EXPECT_EQ(answer("delete_history_record", R"({"id":"a"})"), "null");
    EXPECT_EQ(answer("clear_history"), "null");
    // Today's date is cut out of the earlier answer: the search text is 13 characters long and the
    // date after it 10.
    EXPECT_EQ(answer("get_full_stats"),
              R"({"totalDuration":0,"totalWords":0,"totalCount":0,"todayCount":0,"todayDate":")" +
                  stats.substr(stats.find("\"todayDate\":\"") + 13, 10) + R"(","firstRecordDate":null,"activeDays":0})");
}

TEST_F(HistoryCommandsTest, FileTranscriptionCommands) {
    EXPECT_EQ(answer("load_file_transcription_history"), "[]");
    EXPECT_EQ(answer("save_file_transcription", R"({"record":["f","a.wav",null,1,2,"t",3,4,"m"]})"), "null");
    // The id exists already, so this save does not replace the record. The list below still has
    // "a.wav" and the first numbers, and only aiStatus has taken the new value.
    EXPECT_EQ(answer("save_file_transcription",
                     R"({"record":{"id":"f","filename":"z.wav","fileSize":9,"duration":9,"transcriptText":"z",)"
                     R"("wordCount":9,"timestamp":9,"asrModelId":"z","aiStatus":"done"}})"),
              "null");
    EXPECT_EQ(answer("load_file_transcription_history"),
              R"([{"id":"f","filename":"a.wav","filePath":null,"fileSize":1,"duration":2,"transcriptText":"t",)"
              R"("wordCount":3,"timestamp":4,"asrModelId":"m","processedText":null,"aiStatus":"done","aiError":null,)"
              R"("aiModelId":null,"aiPromptName":null}])");
    // With the null for filePath left out, the values move up by one and the size 1 lands where a
    // path is expected. The nine-value form above is accepted, and its missing trailing fields
    // become null.
    EXPECT_EQ(answer("save_file_transcription", R"({"record":["f","a.wav",1,2,"t",3,4,"m"]})"),
              "error: invalid args `record` for command `save_file_transcription`: "
              "invalid type: integer `1`, expected a string");
    // The repeated key is reported before the fields that this record lacks.
    EXPECT_EQ(answer("save_file_transcription", R"({"record":{"id":"f","filename":"a","filename":"b"}})"),
              "error: invalid args `record` for command `save_file_transcription`: duplicate field `filename`");
    EXPECT_EQ(answer("delete_file_transcription", R"({"id":"f"})"), "null");
    EXPECT_EQ(answer("clear_file_transcription_history"), "null");
    EXPECT_EQ(answer("load_file_transcription_history"), "[]");
}

// A history.db that is not a database, or one whose header is damaged:
// every command fails with its text and the file is left as it was.
TEST_F(HistoryCommandsTest, FileThatIsNoDatabaseIsLeftAlone) {
    std::string header("SQLite format 3", 16);  // with its terminating zero
    // One file fails at its first bytes. The other has the right opening text, so the damage shows
    // only in the rest of the header.
    const std::string fixtures[] = {std::string(8192, 'g'), header + std::string(4096 - 16, '\xff')};
    for (const std::string& bytes : fixtures) {
        fs::create_directories(user_data_);
        { std::ofstream(db_, std::ios::binary) << bytes; }
        for (const Call& call : kCalls) {
            SCOPED_TRACE(call.name);
            // Both kinds of command open the same file but set up their own tables, so the same
            // failure carries a different opening text.
            const std::string expected = is_file_command(call.name)
                                             ? "error: Failed to init file transcription schema: file is not a database"
                                             : "error: Failed to init database schema: file is not a database";
            EXPECT_EQ(answer(call.name, call.payload), expected);
        }
        std::ifstream in(db_, std::ios::binary);
        // Compared after all fourteen calls, the saving and clearing ones included. The empty
        // braces stand for the end-of-stream iterator.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
        // Nothing beside it either (no journal left behind).
        EXPECT_EQ(std::distance(fs::directory_iterator(user_data_), fs::directory_iterator()), 1);
    }
}

TEST_F(HistoryCommandsTest, FolderOrFileThatCannotBeOpened) {
    // Makes a folder where the database file should be, so the path exists but cannot be opened as
    // a file.
    fs::create_directories(db_);
    for (const Call& call : kCalls) {
        SCOPED_TRACE(call.name);
        EXPECT_EQ(answer(call.name, call.payload), "error: Failed to open database: unable to open database file");
    }
    // The User Data folder itself cannot be made: the folder's own text.
    fs::remove_all(user_data_.parent_path());
    { std::ofstream(user_data_.parent_path()) << "a file"; }
    // The expected text is taken from the path function itself, so the test does not depend on the
    // wording or on the temporary path.
    const auto folder = paths::user_data_dir();
    ASSERT_FALSE(folder.ok());
    for (const Call& call : kCalls) {
        SCOPED_TRACE(call.name);
        EXPECT_EQ(answer(call.name, call.payload), "error: " + folder.error());
    }
}

}  // namespace
