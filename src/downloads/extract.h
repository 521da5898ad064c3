#pragma once
// Unpacking a downloaded ZIP archive into a model's folder through a
// staging folder beside it, dropping a single wrapping folder.
//
// Namespace utils::downloader: the download module keeps its original name.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace utils::downloader {

// Bounds on what one archive may unpack to; going past either refuses the
// archive and removes the staging folder.
struct ExtractLimits {
    std::uint64_t max_total_bytes = std::uint64_t{64} << 30;
    std::uint64_t max_entries = 100000;
};

// The relative path an entry's stored name stands for inside the
// destination: none for a name with a NUL byte, an absolute name, or one
// whose parent steps leave the root. "." and empty steps are dropped and
// ".." steps applied, so the result never climbs; empty for a name that
// names the root itself.
std::optional<std::filesystem::path> safe_entry_name(std::string_view stored_name);

// The target with its last extension replaced by "extract_tmp".
std::filesystem::path staging_path(const std::filesystem::path& target);

// Unpacks every entry with a safe name into a fresh staging folder, then
// copies the staging contents (the contents of its only folder when that
// folder is named like the target or "models") into target, creating it.
// Same-named files in target are replaced, others stay. The archive itself
// is left in place.
utils::Result<void> extract_zip(const std::filesystem::path& archive, const std::filesystem::path& target,
                                const ExtractLimits& limits = {});

// Unpacks a model archive through the staging folder: its one model file
// (a ".gguf" or ".bin" file at any depth) becomes target with that file's
// extension, which is what the model scanner lists; the other files are left
// out. Refuses an archive without a model file or with several. The staging
// folder is gone afterwards, whatever the outcome. Gives the model file's
// path.
utils::Result<std::filesystem::path> extract_zip_model(const std::filesystem::path& archive,
                                                       const std::filesystem::path& target,
                                                       const ExtractLimits& limits = {});

// Copies the tree under source into destination (created with its
// ancestors), replacing same-named files.
utils::Result<void> copy_dir_all(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace utils::downloader
