/*
 * Exercises the SQLite wrapper against a real database file: typed column reads, bound parameters,
 * error texts, transactions and opening. Each operation returns a result holding either a value or
 * an error text, and the tests compare those texts exactly. Where it matters what reached the
 * file, rows are read back through query_rows by path instead of through the connection under
 * test.
 */
#include "sqlite/database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/history_db.h"

namespace {

namespace fs = std::filesystem;

class SqliteTest : public ::testing::Test {
protected:
    // Uses EXPECT because a fatal ASSERT works only in functions returning void. The connection is
    // moved out to the caller, whose scope then decides when it closes.
    sqlite::Connection open() {
        auto connection = sqlite::Connection::open(file_);
        EXPECT_TRUE(connection.ok()) << connection.error();
        return std::move(connection).value();
    }

    // What one reader makes of the single value of "SELECT <expression> AS v".
    template <class Read>
    std::string read_one(const std::string& expression, Read read) {
        // Opens its own connection per call, so the cases share no statement or row.
        auto connection = open();
        auto statement = connection.prepare("SELECT " + expression + " AS v");
        EXPECT_TRUE(statement.ok()) << statement.error();
        // One step moves to the only row; columns can be read only after that.
        auto row = statement->step();
        EXPECT_TRUE(row.ok() && *row);
        auto value = read(*statement);
        if (!value) return "error: " + value.error();
        // Chooses the text form by the reader's value type: an empty optional becomes "none",
        // strings are returned as they are, and numbers go through to_string.
        if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, std::optional<std::string>>) {
            return *value ? **value : "none";
        } else if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, std::string>) {
            return *value;
        } else {
            return std::to_string(*value);
        }
    }

    fs::path file_ = fs::path(test_support::temp_dir()) / "test.db";
};

TEST_F(SqliteTest, CheckedReaders) {
    const auto text = [](const sqlite::Statement& s) { return s.text(0); };
    const auto optional_text = [](const sqlite::Statement& s) { return s.optional_text(0); };
    const auto u32 = [](const sqlite::Statement& s) { return s.u32(0); };
    const auto u64 = [](const sqlite::Statement& s) { return s.u64(0); };
    struct Case {
        std::string expression;
        std::string text, optional_text, u32, u64;
    };
    // Column errors give the index and, in brackets, the name, which is v here because of the
    // alias in the query.
    const std::string not_text = "error: column 0 (v): expected text, found ";
    const std::string not_integer = "error: column 0 (v): expected an integer, found ";
    // Readers go by the stored type and convert nothing: '7' is no integer, 7 is no text, and 1.0
    // is refused as an integer although it is whole. NULL passes only the optional reader. The
    // numeric rows sit at the borders: 4294967295 is the largest u32, one more fits only u64, and
    // negative values fit neither.
    const Case cases[] = {
        {"'abc'", "abc", "abc", not_integer + "text", not_integer + "text"},
        {"''", "", "", not_integer + "text", not_integer + "text"},
        {"NULL", not_text + "NULL", "none", not_integer + "NULL", not_integer + "NULL"},
        {"7", not_text + "integer", not_text + "integer", "7", "7"},
        {"'7'", "7", "7", not_integer + "text", not_integer + "text"},
        {"1.0", not_text + "real", not_text + "real", not_integer + "real", not_integer + "real"},
        {"X'61'", not_text + "blob", not_text + "blob", not_integer + "blob", not_integer + "blob"},
        {"CAST(X'FF61' AS TEXT)", "error: column 0 (v): text is not valid UTF-8",
         "error: column 0 (v): text is not valid UTF-8", not_integer + "text", not_integer + "text"},
        {"0", not_text + "integer", not_text + "integer", "0", "0"},
        {"-1", not_text + "integer", not_text + "integer", "error: column 0 (v): integer -1 out of range for u32",
         "error: column 0 (v): integer -1 out of range for u64"},
        {"4294967295", not_text + "integer", not_text + "integer", "4294967295", "4294967295"},
        {"4294967296", not_text + "integer", not_text + "integer",
         "error: column 0 (v): integer 4294967296 out of range for u32", "4294967296"},
        {"9223372036854775807", not_text + "integer", not_text + "integer",
         "error: column 0 (v): integer 9223372036854775807 out of range for u32", "9223372036854775807"},
        {"-9223372036854775808", not_text + "integer", not_text + "integer",
         "error: column 0 (v): integer -9223372036854775808 out of range for u32",
         "error: column 0 (v): integer -9223372036854775808 out of range for u64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(read_one(c.expression, text), c.text);
        EXPECT_EQ(read_one(c.expression, optional_text), c.optional_text);
        EXPECT_EQ(read_one(c.expression, u32), c.u32);
        EXPECT_EQ(read_one(c.expression, u64), c.u64);
    }
}

TEST_F(SqliteTest, BoundValuesAreStoredAsGiven) {
    auto connection = open();
    ASSERT_TRUE(connection.execute_batch("CREATE TABLE t (n INTEGER, s TEXT, o TEXT)").ok());
    // Holds a quote and a second statement; as a bound value it is plain data and must come back
    // unchanged.
    const std::string hostile = "x'); DROP TABLE t;--";
    // The length of 3 keeps the zero byte and the b after it; reading it back whole shows that
    // text is bound and read by length and not up to the first zero.
    const std::string with_nul("a\0b", 3);
    const std::optional<std::string> none;
    auto inserted = connection.execute("INSERT INTO t VALUES (?1, ?2, ?3)", {std::uint64_t{9223372036854775807u}, hostile, none});
    ASSERT_TRUE(inserted.ok()) << inserted.error();
    // The value returned is the number of rows changed.
    EXPECT_EQ(*inserted, 1u);
    ASSERT_TRUE(connection.execute("INSERT INTO t VALUES (?1, ?2, ?3)", {std::uint32_t{0}, with_nul, std::optional<std::string>("o")}).ok());

    // Descending order puts the row with the largest integer first and the row with 0 second.
    auto statement = connection.prepare("SELECT n, s, o FROM t ORDER BY n DESC");
    ASSERT_TRUE(statement.ok());
    ASSERT_TRUE(*statement->step());
    // 9223372036854775807 is 2^63 - 1, the largest integer SQLite stores, and must survive the
    // round trip.
    EXPECT_EQ(*statement->u64(0), 9223372036854775807u);
    EXPECT_EQ(*statement->text(1), hostile);
    // An empty optional is stored as NULL, not as empty text.
    EXPECT_EQ(*statement->optional_text(2), std::nullopt);
    ASSERT_TRUE(*statement->step());
    EXPECT_EQ(*statement->text(1), with_nul);
    EXPECT_EQ(*statement->optional_text(2), "o");
    // After the last row a step succeeds with false, which is different from an error.
    EXPECT_FALSE(*statement->step());
}

TEST_F(SqliteTest, UnsignedBeyondSqliteRangeIsRefusedNotWrapped) {
    auto connection = open();
    ASSERT_TRUE(connection.execute_batch("CREATE TABLE t (n INTEGER)").ok());
    // This is 2^63, one above the limit. Reinterpreted as signed it would be stored as
    // -9223372036854775808, so binding has to refuse it.
    auto inserted = connection.execute("INSERT INTO t VALUES (?1)", {std::uint64_t{9223372036854775808u}});
    ASSERT_FALSE(inserted.ok());
    EXPECT_EQ(inserted.error(), "parameter 1: integer 9223372036854775808 is larger than SQLite stores (9223372036854775807)");
    // The refusal happens before the statement takes effect, so the table stays empty.
    EXPECT_TRUE(test_support::query_rows(file_, "SELECT n FROM t").empty());
}

TEST_F(SqliteTest, ErrorsAreSqliteTexts) {
    auto connection = open();
    // The batch runs its statements in order with no transaction around them, and stops at the
    // first error.
    auto batch = connection.execute_batch("CREATE TABLE a (x); INSERT INTO nope VALUES (1); CREATE TABLE b (x);");
    ASSERT_FALSE(batch.ok());
    EXPECT_EQ(batch.error(), "no such table: nope");
    // The statement before the failing one kept its effect; the one after never ran.
    EXPECT_EQ(test_support::query_rows(file_, "SELECT name FROM sqlite_master"), std::vector<std::string>{"a"});

    // A syntax error appears at prepare, before any step.
    auto prepared = connection.prepare("SELEC 1");
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error(), "near \"SELEC\": syntax error");

    ASSERT_TRUE(connection.execute_batch("CREATE TABLE k (id TEXT PRIMARY KEY)").ok());
    ASSERT_TRUE(connection.execute("INSERT INTO k VALUES (?1)", {"same"}).ok());
    // The same key is accepted once and then violates the primary key, which SQLite reports as a
    // UNIQUE failure naming table and column.
    auto repeated = connection.execute("INSERT INTO k VALUES (?1)", {"same"});
    ASSERT_FALSE(repeated.ok());
    EXPECT_EQ(repeated.error(), "UNIQUE constraint failed: k.id");
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
    auto connection = open();
    ASSERT_TRUE(connection.execute_batch("CREATE TABLE t (n INTEGER)").ok());
    {
        // The inner block sets the transaction's lifetime: leaving it without commit runs the
        // destructor, which undoes the insert.
        auto transaction = sqlite::Transaction::begin(connection);
        ASSERT_TRUE(transaction.ok());
        EXPECT_TRUE(connection.in_transaction());
        ASSERT_TRUE(connection.execute("INSERT INTO t VALUES (1)").ok());
    }
    // The connection must be out of the transaction again, or the next begin would fail.
    EXPECT_FALSE(connection.in_transaction());
    EXPECT_TRUE(test_support::query_rows(file_, "SELECT n FROM t").empty());
    {
        auto transaction = sqlite::Transaction::begin(connection);
        ASSERT_TRUE(connection.execute("INSERT INTO t VALUES (2)").ok());
        // After commit the destructor has nothing left to undo, so the row with 2 stays and the
        // earlier 1 is absent.
        ASSERT_TRUE(transaction->commit().ok());
    }
    EXPECT_EQ(test_support::query_rows(file_, "SELECT n FROM t"), std::vector<std::string>{"2"});
}

TEST_F(SqliteTest, OpenFailuresAndFilesThatAreNoDatabase) {
    // A directory at the database path cannot be opened as a file, so the error comes from open
    // itself.
    fs::create_directories(file_);
    auto folder = sqlite::Connection::open(file_);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), "unable to open database file");
    // The directory is empty, so a plain remove is enough to free the path for the next part.
    fs::remove(file_);

    // The file is read only when a statement needs it.
    test_support::write_bytes(file_.string(), std::vector<uint8_t>(4096, 'x'));
    auto garbage = sqlite::Connection::open(file_);
    // Opening succeeds on 4096 bytes of 'x', so a successful open does not prove that the file is
    // a database; the first statement reports it.
    ASSERT_TRUE(garbage.ok());
    auto created = garbage->execute_batch("CREATE TABLE IF NOT EXISTS t (n)");
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error(), "file is not a database");
}

}  // namespace
