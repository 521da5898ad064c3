#pragma once
// Whole-file reads and crash-safe, owner-only replacement of a file.
// Errors are the system's error text ("No such file or directory").

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace utils {

// Whether a symbolic link as the path's last part is followed.
enum class LastLink { follow, refuse };

utils::Result<std::string> read_file(const std::filesystem::path& path, LastLink last_link = LastLink::follow);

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

// Takes the group's and others' permission bits off what path names (links
// followed) when the process's user owns it; the owner's bits stay. A
// missing path, or one owned by another user, is left alone.
utils::Result<void> restrict_to_owner(const std::filesystem::path& path);

// Renames path to "<path>.<label>-<ms since the epoch>" (a "-N" added while
// that name is taken) and gives the new path; fails with the system's text,
// path then untouched.
utils::Result<std::filesystem::path> rename_aside(const std::filesystem::path& path, std::string_view label);

}  // namespace utils
