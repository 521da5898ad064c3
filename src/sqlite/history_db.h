#pragma once
// The file history.db in the User Data folder, shared by the dictation
// history and the file-transcription records; each module lays its own
// tables over the connection opened here.

#include "sqlite/database.h"
#include "utils/result.h"

namespace sqlite {

// A fresh connection to User Data/history.db (created when missing). Fails
// with the folder's own error text, or "Failed to open database: {}".
utils::Result<Connection> open_history_db();

}  // namespace sqlite
