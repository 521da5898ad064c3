#include "file_transcription/file_transcription.h"

#include <algorithm>
#include <array>

#include <spdlog/spdlog.h>

#include "sqlite/history_db.h"
#include "utils/log_target.h"

namespace file_transcription {

namespace {

constexpr const char* kSchema = R"(
-- 文件转录记录表
CREATE TABLE IF NOT EXISTS file_transcriptions (
    id TEXT PRIMARY KEY,
    filename TEXT NOT NULL,
    file_path TEXT,
    file_size INTEGER NOT NULL,
    duration INTEGER NOT NULL,
    transcript_text TEXT NOT NULL,
    word_count INTEGER NOT NULL,
    timestamp INTEGER NOT NULL,
    asr_model_id TEXT NOT NULL
);

-- 时间戳索引
CREATE INDEX IF NOT EXISTS idx_file_transcriptions_timestamp ON file_transcriptions(timestamp DESC);
)";

// Added after the table's first version, in this order.
constexpr std::array<std::string_view, 5> kPolishingColumns = {"processed_text", "ai_status", "ai_error",
                                                               "ai_model_id", "ai_prompt_name"};

constexpr std::string_view kSave =
    "INSERT INTO file_transcriptions (id, filename, file_path, file_size, duration, transcript_text, word_count, "
    "timestamp, asr_model_id, processed_text, ai_status, ai_error, ai_model_id, ai_prompt_name) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
    "ON CONFLICT(id) DO UPDATE SET processed_text = excluded.processed_text, ai_status = excluded.ai_status, "
    "ai_error = excluded.ai_error, ai_model_id = excluded.ai_model_id, ai_prompt_name = excluded.ai_prompt_name";

constexpr std::string_view kLoad =
    "SELECT id, filename, file_path, file_size, duration, transcript_text, word_count, timestamp, asr_model_id, "
    "processed_text, ai_status, ai_error, ai_model_id, ai_prompt_name "
    "FROM file_transcriptions ORDER BY timestamp DESC LIMIT 100";

std::shared_ptr<spdlog::logger> logger() { return utils::log_target("file_transcription"); }

utils::Result<std::vector<std::string>> column_names(sqlite::Connection& connection) {
    auto statement = connection.prepare("PRAGMA table_info(file_transcriptions)");
    if (!statement) return std::move(statement).take_error();
    std::vector<std::string> names;
    for (;;) {
        auto row = statement->step();
        if (!row) return std::move(row).take_error();
        if (!*row) return names;
        auto name = statement->text(1);
        if (!name) return std::move(name).take_error();
        names.push_back(std::move(*name));
    }
}

utils::Result<FileTranscriptionRecord> read_record(const sqlite::Statement& row) {
    FileTranscriptionRecord record;
    std::optional<utils::Error> error;
    const auto take = [&](auto& field, auto read) {
        if (error) return;
        auto value = read();
        if (!value) {
            error = std::move(value).take_error();
        } else {
            field = std::move(*value);
        }
    };
    take(record.id, [&] { return row.text(0); });
    take(record.filename, [&] { return row.text(1); });
    take(record.file_path, [&] { return row.optional_text(2); });
    take(record.file_size, [&] { return row.u64(3); });
    take(record.duration, [&] { return row.u32(4); });
    take(record.transcript_text, [&] { return row.text(5); });
    take(record.word_count, [&] { return row.u32(6); });
    take(record.timestamp, [&] { return row.u64(7); });
    take(record.asr_model_id, [&] { return row.text(8); });
    take(record.processed_text, [&] { return row.optional_text(9); });
    take(record.ai_status, [&] { return row.optional_text(10); });
    take(record.ai_error, [&] { return row.optional_text(11); });
    take(record.ai_model_id, [&] { return row.optional_text(12); });
    take(record.ai_prompt_name, [&] { return row.optional_text(13); });
    if (error) return *std::move(error);
    return record;
}

}  // namespace

utils::Result<void> init_file_db_schema(sqlite::Connection& connection) {
    if (auto schema = connection.execute_batch(kSchema); !schema) {
        return utils::fail("Failed to init file transcription schema: " + schema.error());
    }
    auto names = column_names(connection);
    if (!names) return std::move(names).take_error();
    for (std::string_view column : kPolishingColumns) {
        if (std::find(names->begin(), names->end(), column) != names->end()) continue;
        // The one statement built from text: its name comes from the fixed list above.
        const std::string alter = "ALTER TABLE file_transcriptions ADD COLUMN " + std::string(column) + " TEXT";
        if (auto added = connection.execute(alter); !added) {
            return utils::fail("Failed to migrate file transcription schema: " + added.error());
        }
    }
    logger()->info("File transcription schema initialized");
    return {};
}

utils::Result<sqlite::Connection> get_file_db_connection() {
    auto connection = sqlite::open_history_db();
    if (!connection) return connection;
    if (auto schema = init_file_db_schema(*connection); !schema) return std::move(schema).take_error();
    return connection;
}

utils::Result<void> save_file_transcription(const FileTranscriptionRecord& record) {
    auto connection = get_file_db_connection();
    if (!connection) return std::move(connection).take_error();
    auto saved = connection->execute(
        kSave, {record.id, record.filename, record.file_path, record.file_size, record.duration,
                record.transcript_text, record.word_count, record.timestamp, record.asr_model_id,
                record.processed_text, record.ai_status, record.ai_error, record.ai_model_id, record.ai_prompt_name});
    if (!saved) return utils::fail("Failed to save record: " + saved.error());
    logger()->info("File transcription saved: {}", record.id);
    return {};
}

utils::Result<std::vector<FileTranscriptionRecord>> load_file_transcription_history() {
    auto connection = get_file_db_connection();
    if (!connection) return std::move(connection).take_error();
    auto statement = connection->prepare(kLoad);
    if (!statement) return utils::fail("Failed to prepare statement: " + statement.error());
    auto row = statement->step();
    if (!row) return utils::fail("Failed to query records: " + row.error());
    std::vector<FileTranscriptionRecord> records;
    while (*row) {
        auto record = read_record(*statement);
        if (!record) return utils::fail("Failed to collect records: " + record.error());
        records.push_back(std::move(*record));
        row = statement->step();
        if (!row) return utils::fail("Failed to collect records: " + row.error());
    }
    return records;
}

utils::Result<void> delete_file_transcription(const std::string& id) {
    auto connection = get_file_db_connection();
    if (!connection) return std::move(connection).take_error();
    if (auto deleted = connection->execute("DELETE FROM file_transcriptions WHERE id = ?1", {id}); !deleted) {
        return utils::fail("Failed to delete record: " + deleted.error());
    }
    logger()->info("File transcription deleted: {}", id);
    return {};
}

utils::Result<void> clear_file_transcription_history() {
    auto connection = get_file_db_connection();
    if (!connection) return std::move(connection).take_error();
    if (auto cleared = connection->execute("DELETE FROM file_transcriptions"); !cleared) {
        return utils::fail("Failed to clear history: " + cleared.error());
    }
    logger()->info("File transcription history cleared");
    return {};
}

}  // namespace file_transcription
