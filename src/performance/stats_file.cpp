/*
 * Loads a statistics file once and rewrites it whole, without overwriting contents it could not
 * understand. A failed read or parse sets unreadable_, and the next write first renames the old
 * file, or gives up if that fails.
 */
#include "performance/stats_file.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "utils/file.h"
#include "utils/text.h"

namespace performance {
namespace fs = std::filesystem;

Clock system_clock() {
    return [] { return std::chrono::system_clock::now(); };
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point time) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    // A negative count cast to unsigned would wrap to a huge time.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

StatsFile::StatsFile(fs::path path, std::string tag) : path_(std::move(path)), tag_(std::move(tag)) {}

std::optional<std::string> StatsFile::read_text() {
    if (path_.empty()) return std::nullopt;
    struct stat info{};
    // lstat does not follow links, so a dangling link counts as present but unreadable, not as
    // missing.
    if (::lstat(path_.c_str(), &info) != 0) return std::nullopt;
    auto text = utils::read_file(path_);
    if (!text || !utils::is_valid_utf8(*text)) {
        unreadable_ = true;
        return std::nullopt;
    }
    return std::move(*text);
}

bool StatsFile::set_aside() {
    const fs::path aside = path_.string() + ".bad";
    const int code = std::rename(path_.c_str(), aside.c_str()) == 0 ? 0 : errno;
    // ENOENT means the file has gone since it was read: nothing is left to keep, and writing may
    // go on.
    if (code != 0 && code != ENOENT) {
        spdlog::warn("{} Unreadable statistics file {} could not be moved to {}: {}; it is kept and not rewritten",
                     tag_, path_.string(), aside.string(), std::system_category().message(code));
        return false;
    }
    if (code == 0) spdlog::warn("{} Unreadable statistics file {} moved to {}", tag_, path_.string(), aside.string());
    // Cleared so that later saves do not move the newly written file aside. After a failed rename
    // it stays set, and the next save tries again.
    unreadable_ = false;
    return true;
}

void StatsFile::write(std::string_view text) {
    if (path_.empty()) return;
    if (unreadable_ && !set_aside()) return;
    std::error_code ignored;
    fs::create_directories(path_.parent_path(), ignored);
    if (auto written = utils::replace_file_private(path_, text); !written) {
        spdlog::debug("{} Failed to write {}: {}", tag_, path_.string(), written.error());
    }
}

}  // namespace performance
