#pragma once
// A file of the data folder that exists but could not be read at load: it
// is renamed aside before the first write replaces it, so the user keeps
// its content. Not thread-safe: its owner's lock guards it.

#include <filesystem>
#include <optional>
#include <string>

#include "utils/result.h"

namespace commands::tiloma_settings {

class UnreadableFile {
public:
    // what names the file in messages ("settings", "memory").
    UnreadableFile(std::string target, std::string what);

    void mark(std::filesystem::path path) { marked_ = std::move(path); }
    void clear() { marked_.reset(); }

    // Renames the marked file, when it is path and still there, to
    // "<path>.unreadable-<ms>" with a warning, and forgets it. Fails with
    // "Could not set aside the unreadable <what> file <path>: <error>"; the
    // mark then stays.
    utils::Result<void> set_aside(const std::filesystem::path& path);

private:
    std::string target_;
    std::string what_;
    std::optional<std::filesystem::path> marked_;
};

// The text of a file, or none: missing or not a regular file (unreadable
// left false), or a regular file that cannot be read or is not UTF-8
// (unreadable set).
std::optional<std::string> read_existing(const std::filesystem::path& path, bool& unreadable);

}  // namespace commands::tiloma_settings
