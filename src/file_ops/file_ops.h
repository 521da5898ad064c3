#pragma once
// Plain file-system steps of the pages' file helpers. Errors are the
// system's error text ("No such file or directory").

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace file_ops {

// What stat (symbolic links followed) finds at the path.
enum class Entry { none, folder, other };

Entry inspect(const std::filesystem::path& path);

// The bytes as the whole file: created when missing (mode 0666 less the
// umask), truncated when present. Not atomic.
utils::Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes);

// Removes a file (a folder fails with "Is a directory").
utils::Result<void> remove_file(const std::filesystem::path& path);

// Removes a folder with everything in it; a symbolic link is removed itself.
utils::Result<void> remove_tree(const std::filesystem::path& path);

// The bare names of the folder's entries in the order the file system
// gives them, "." and ".." left out.
utils::Result<std::vector<std::string>> list_names(const std::filesystem::path& path);

// Whether a relative path names its base folder itself: empty, or made of
// "." components and slashes only ("", ".", "./.", "a" is not).
bool names_base_folder(std::string_view relative);

}  // namespace file_ops
