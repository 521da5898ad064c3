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

// Whether path, with every symbolic link in it resolved (the parts that
// exist), is base or lies inside it. Fails with the system's text when the
// path cannot be resolved.
utils::Result<bool> stays_inside(const std::filesystem::path& base, const std::filesystem::path& path);

// The whole file; a symbolic link as the last part is refused ("Too many
// levels of symbolic links").
utils::Result<std::string> read_whole_file(const std::filesystem::path& path);

// The bytes as the whole file, replaced at once (a link at the path is
// replaced, not followed), owner-only (0600).
utils::Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes);

// Removes a file (a folder fails with "Is a directory").
utils::Result<void> remove_file(const std::filesystem::path& path);

// Removes a folder with everything in it; a symbolic link is removed itself.
utils::Result<void> remove_tree(const std::filesystem::path& path);

// The bare names of the folder's entries in the order the file system
// gives them, "." and ".." left out. A symbolic link as the last part is
// refused.
utils::Result<std::vector<std::string>> list_names(const std::filesystem::path& path);

// Whether a relative path names its base folder itself: empty, or made of
// "." components and slashes only ("", ".", "./.", "a" is not).
bool names_base_folder(std::string_view relative);

}  // namespace file_ops
