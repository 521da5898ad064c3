// A temporary HOME whose User Data folder holds history.db, with SQL run on
// that file through SQLite directly (not through the back end's layer), for
// fixtures in older schemas and for looking at what the back end wrote;
// header only.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/scoped_env.h"

namespace test_support {

// Runs a batch of statements on the file (created when missing).
inline void run_sql(const std::filesystem::path& file, const std::string& sql) {
    std::filesystem::create_directories(file.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK) << file;
    char* message = nullptr;
    const int status = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(status, SQLITE_OK) << (message != nullptr ? message : "") << "\n" << sql;
    sqlite3_free(message);
    sqlite3_close(db);
}

// The rows of a query, each its columns' texts joined by "|" (NULL as "NULL").
inline std::vector<std::string> query_rows(const std::filesystem::path& file, const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << file;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            if (i > 0) row += "|";
            const auto* text = sqlite3_column_text(statement, i);
            row += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
        }
        rows.push_back(row);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

// The column names of a table, in order.
inline std::vector<std::string> columns_of(const std::filesystem::path& file, const std::string& table) {
    return query_rows(file, "SELECT name FROM pragma_table_info('" + table + "')");
}

// TZ for one scope; glibc and SQLite's 'localtime' both follow it after tzset.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        env_.emplace("TZ", zone);
        tzset();
    }
    ~ScopedTimeZone() {
        env_.reset();
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<ScopedEnv> env_;
};

class HistoryDbTest : public ::testing::Test {
protected:
    using path = std::filesystem::path;

    void sql(const std::string& statements) { run_sql(db_, statements); }
    std::vector<std::string> rows(const std::string& query) { return query_rows(db_, query); }

    path home_ = path(temp_dir()) / "home";
    ScopedEnv xdg_{"XDG_CONFIG_HOME", nullptr};
    ScopedEnv env_home_{"HOME", home_.c_str()};
    path user_data_ = home_ / ".config" / "tiloma" / "User Data";
    path db_ = user_data_ / "history.db";
};

}  // namespace test_support
