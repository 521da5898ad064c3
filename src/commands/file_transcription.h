#pragma once
// The file-transcription record commands over history.db. Each returns the
// operation's result or its error text.

#include <string>
#include <vector>

#include "file_transcription/file_transcription.h"
#include "utils/result.h"

namespace commands::file_transcription {

using ::file_transcription::FileTranscriptionRecord;

utils::Result<std::vector<FileTranscriptionRecord>> load_file_transcription_history();

utils::Result<void> save_file_transcription(const FileTranscriptionRecord& record);

utils::Result<void> delete_file_transcription(const std::string& id);

utils::Result<void> clear_file_transcription_history();

}  // namespace commands::file_transcription
