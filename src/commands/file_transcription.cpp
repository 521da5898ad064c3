/*
 * Forwards the file-transcription commands straight to the store namespace and hands back its
 * results and errors unchanged; the alias `store` starts at the global namespace because this
 * namespace ends in the same name.
 */
#include "commands/file_transcription.h"

namespace commands::file_transcription {

namespace store = ::file_transcription;

utils::Result<std::vector<FileTranscriptionRecord>> load_file_transcription_history() {
    return store::load_file_transcription_history();
}

utils::Result<void> save_file_transcription(const FileTranscriptionRecord& record) {
    return store::save_file_transcription(record);
}

utils::Result<void> delete_file_transcription(const std::string& id) { return store::delete_file_transcription(id); }

utils::Result<void> clear_file_transcription_history() { return store::clear_file_transcription_history(); }

}  // namespace commands::file_transcription
