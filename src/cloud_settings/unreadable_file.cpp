/*
 * Reads a data file while telling "absent" from "present but unusable", and moves an unusable one
 * out of the way before it is overwritten. The owner marks the path after a failed load and calls
 * set_aside before its next write.
 */
#include "cloud_settings/unreadable_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "logging/logging.h"
#include "utils/file.h"
#include "utils/text.h"

namespace commands::tiloma_settings {

UnreadableFile::UnreadableFile(std::string target, std::string what) : target_(std::move(target)), what_(std::move(what)) {}

utils::Result<void> UnreadableFile::set_aside(const std::filesystem::path& path) {
    if (!marked_ || *marked_ != path) return {};
    // lstat does not follow links, so a symbolic link whose target is gone still counts as present
    // and is renamed. read_existing uses stat instead, which lets it read a regular file through a
    // link.
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) {
        marked_.reset();
        return {};
    }
    auto aside = utils::rename_aside(path, "unreadable");
    if (!aside) {
        return utils::fail("Could not set aside the unreadable " + what_ + " file " + path.string() + ": " +
                           aside.error());
    }
    logging::logger(target_)->warn("[tiloma] unreadable {} file {} moved to {}", what_, path.string(), aside->string());
    marked_.reset();
    return {};
}

std::optional<std::string> read_existing(const std::filesystem::path& path, bool& unreadable) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    auto text = utils::read_file(path);
    if (!text || !utils::is_valid_utf8(*text)) {
        unreadable = true;
        return std::nullopt;
    }
    return std::move(*text);
}

}  // namespace commands::tiloma_settings
