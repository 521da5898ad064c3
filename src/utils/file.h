#pragma once
// Whole-file reads and crash-safe, owner-only replacement of a file.
// Errors are the system's error text ("No such file or directory").

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace utils {

utils::Result<std::string> read_file(const std::filesystem::path& path);

// Writes all of bytes to the descriptor, going on after short writes and
// interruptions.
utils::Result<void> write_all(int fd, std::string_view bytes);

// Writes bytes to a new temporary file beside path (mode 0600), flushes it
// to disk and renames it over path. On any failure path is left as it was
// and the temporary file is removed.
utils::Result<void> replace_file_private(const std::filesystem::path& path, std::string_view bytes);

// Creates or truncates path (mode 0666 before the process's file-creation
// mask) and writes bytes to it.
utils::Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

// Renames path to "<path>.<label>-<ms since the epoch>" (a "-N" added while
// that name is taken) and gives the new path; fails with the system's text,
// path then untouched.
utils::Result<std::filesystem::path> rename_aside(const std::filesystem::path& path, std::string_view label);

}  // namespace utils
