#pragma once
// Records of transcribed audio files in the table file_transcriptions of
// history.db. Every operation opens its own connection and closes it again;
// no lock covers the file. Log lines go to the target "file_transcription".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.h"
#include "sqlite/database.h"
#include "utils/result.h"

namespace file_transcription {

struct FileTranscriptionRecord {
    std::string id;
    std::string filename;
    std::optional<std::string> file_path;
    std::uint64_t file_size = 0;  // units are the caller's
    std::uint32_t duration = 0;   // units are the caller's
    std::string transcript_text;
    std::uint32_t word_count = 0;
    std::uint64_t timestamp = 0;  // the ordering key
    std::string asr_model_id;
    // The polishing step's result; free texts, replaced by every save.
    std::optional<std::string> processed_text;
    std::optional<std::string> ai_status;
    std::optional<std::string> ai_error;
    std::optional<std::string> ai_model_id;
    std::optional<std::string> ai_prompt_name;

    bool operator==(const FileTranscriptionRecord&) const = default;
};

// History.db with file_transcriptions, its timestamp index and the five
// polishing columns in place. Fails with the folder's text, "Failed to open
// database: {}" or the texts of init_file_db_schema.
utils::Result<sqlite::Connection> get_file_db_connection();

// Creates the table and index when missing and adds the polishing columns
// an older table lacks, in their fixed order. Fails with "Failed to init
// file transcription schema: {}", SQLite's own text when the column list
// cannot be read, or "Failed to migrate file transcription schema: {}"
// (columns added before that stay).
utils::Result<void> init_file_db_schema(sqlite::Connection& connection);

// A new id is stored whole; a stored id gets only the new polishing fields
// (none clears a stored value) and keeps its other nine.
utils::Result<void> save_file_transcription(const FileTranscriptionRecord& record);

// The 100 newest (by timestamp). One row that cannot be read fails the call.
utils::Result<std::vector<FileTranscriptionRecord>> load_file_transcription_history();

// An id that matches no record is no error.
utils::Result<void> delete_file_transcription(const std::string& id);

utils::Result<void> clear_file_transcription_history();

}  // namespace file_transcription

template <>
struct json::Record<file_transcription::FileTranscriptionRecord> {
    using T = file_transcription::FileTranscriptionRecord;
    static constexpr std::string_view expecting = "struct FileTranscriptionRecord";
    // The polishing values may be left off the end of the array form.
    static constexpr auto fields = std::tuple{
        json::field("id", &T::id),
        json::field("filename", &T::filename),
        json::field("filePath", &T::file_path),
        json::field("fileSize", &T::file_size),
        json::field("duration", &T::duration),
        json::field("transcriptText", &T::transcript_text),
        json::field("wordCount", &T::word_count),
        json::field("timestamp", &T::timestamp),
        json::field("asrModelId", &T::asr_model_id),
        json::field("processedText", &T::processed_text).or_default(),
        json::field("aiStatus", &T::ai_status).or_default(),
        json::field("aiError", &T::ai_error).or_default(),
        json::field("aiModelId", &T::ai_model_id).or_default(),
        json::field("aiPromptName", &T::ai_prompt_name).or_default(),
    };
};
