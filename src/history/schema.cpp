/*
 * Opens the history database and brings its schema up to date whenever a connection is requested.
 * The steps can be repeated on a finished file, so callers need no separate set-up call. Failing
 * to open the file or run the schema batch refuses the connection, while a failed column change is
 * only logged.
 */
#include <spdlog/spdlog.h>

#include "history/history.h"
#include "sqlite/history_db.h"
#include "utils/log_target.h"

namespace history {

namespace {

// IF NOT EXISTS makes the batch repeatable but leaves the columns of an existing table alone, so a
// column added here also needs an ALTER TABLE below.
constexpr const char* kSchema = R"(
-- 历史记录表
CREATE TABLE IF NOT EXISTS history (
    id TEXT PRIMARY KEY,
    timestamp INTEGER NOT NULL,
    content TEXT NOT NULL,
    duration INTEGER NOT NULL,
    word_count INTEGER NOT NULL,
    raw_content TEXT
);

-- 时间戳索引（用于排序和分页）
CREATE INDEX IF NOT EXISTS idx_history_timestamp ON history(timestamp DESC);

-- 统计表（保留但不再使用增量更新）
CREATE TABLE IF NOT EXISTS stats (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)";

}  // namespace

utils::Result<sqlite::Connection> get_db_connection() {
    auto connection = sqlite::open_history_db();
    if (!connection) return connection;
    if (auto schema = connection->execute_batch(kSchema); !schema) {
        return utils::fail("Failed to init database schema: " + schema.error());
    }
    const auto log = utils::log_target("history");
    // The CREATE statement declares the column, so on an up-to-date file
    // this fails as a duplicate; only a table from before it gains one.
    auto migrated = connection->execute("ALTER TABLE history ADD COLUMN raw_content TEXT");
    // SQLite's ADD COLUMN has no IF NOT EXISTS form, so the error text separates the expected
    // duplicate from a real failure.
    if (migrated) {
        log->info("Added raw_content column to history table");
    } else if (migrated.error().find("duplicate column name") != std::string::npos) {
        log->info("raw_content column already exists");
    } else {
        log->warn("Failed to add raw_content column: {}", migrated.error());
    }
    log->info("Database schema initialized");
    return connection;
}

}  // namespace history
