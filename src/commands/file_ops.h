#pragma once
// The pages' file helpers: files and folders inside the User Data folder,
// named by paths relative to it (paths::resolve_path refuses absolute paths
// and any ".."); a path whose symbolic links lead out of the folder is
// refused, and the reads and listing do not follow a link as the last part.
// Writes replace the whole file at once, owner-only. Binary contents are
// byte lists. delete_file, delete_dir and the two writes refuse a path that
// names the User Data folder itself.

#include <cstdint>
#include <string>
#include <vector>

#include "utils/result.h"

namespace commands::file_ops {

utils::Result<std::string> read_text_file(const std::string& relative_path);
utils::Result<void> write_text_file(const std::string& relative_path, const std::string& content);
utils::Result<std::vector<std::uint8_t>> read_binary_file(const std::string& relative_path);
utils::Result<void> write_binary_file(const std::string& relative_path, const std::vector<std::uint8_t>& data);
utils::Result<bool> file_exists(const std::string& relative_path);
utils::Result<void> delete_file(const std::string& relative_path);
utils::Result<void> create_dir(const std::string& relative_path);
utils::Result<void> delete_dir(const std::string& relative_path);
utils::Result<std::vector<std::string>> list_dir(const std::string& relative_path);
utils::Result<std::string> get_full_path(const std::string& relative_path);
utils::Result<std::string> get_app_root();

}  // namespace commands::file_ops
