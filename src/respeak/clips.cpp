/*
 * Stores each clip as a new file in a folder that only the current user may enter. A save asks for
 * the folder, creates or checks it, sweeps out expired clips, then picks a name and writes the
 * bytes. The sweep happens only as part of a save. Between saves the object changes nothing but
 * its atomic counter, which keeps the names of concurrent saves apart.
 */
#include "respeak/clips.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "paths/paths.h"
#include "utils/clock.h"
#include "utils/file.h"

namespace respeak {

namespace {

constexpr std::string_view kPrefix = "tiloma-respeak-";
constexpr std::string_view kSuffix = ".wav";
constexpr int kNameTries = 1000;

std::string system_text(int error) { return std::strerror(error); }

// Creates folder (0700) when missing and makes sure it is a folder of ours
// that only we can enter; a link or a stranger's folder is refused.
utils::Result<void> private_folder(const std::filesystem::path& folder) {
    // EEXIST is no failure here: whatever already has the name is judged by the checks below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return utils::fail(fmt::format("Failed to create {}: {}", folder.string(), system_text(errno)));
    }
    struct stat info{};
    // lstat does not follow a link, so a link to a folder fails the S_ISDIR test instead of
    // passing as its target.
    if (::lstat(folder.c_str(), &info) != 0) return utils::fail(system_text(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        return utils::fail(fmt::format("{} is not a private folder", folder.string()));
    }
    // A folder of ours with other permissions is corrected, not refused: 0755 becomes 0700.
    if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return utils::fail(system_text(errno));
    return {};
}

// Removes the clips last written before now - kClipLifetime.
void remove_old_clips(const std::filesystem::path& folder) {
    std::error_code error;
    const auto cutoff = std::filesystem::file_time_type::clock::now() - kClipLifetime;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
        std::error_code entry_error;
        // is_regular_file follows links, so a link to a regular file needs the second test to be
        // left alone.
        if (!entry.is_regular_file(entry_error) || entry.is_symlink(entry_error)) continue;
        const auto written = entry.last_write_time(entry_error);
        // On an error last_write_time gives the earliest possible time, which would look expired;
        // the error is therefore tested first.
        if (!entry_error && written < cutoff) std::filesystem::remove(entry.path(), entry_error);
    }
}

}  // namespace

utils::Result<std::filesystem::path> clip_dir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An unset, empty or relative value falls through to the temporary folder.
    if (runtime != nullptr && runtime[0] == '/') return std::filesystem::path(runtime) / "tiloma" / "respeak";
    auto tmp = paths::tmp_dir();
    if (!tmp) return std::move(tmp).take_error();
    return *tmp / "respeak";
}

ClipFolder::ClipFolder(std::function<utils::Result<std::filesystem::path>()> folder,
                       std::function<std::uint64_t()> wall_ms)
    : folder_(std::move(folder)), wall_ms_(std::move(wall_ms)) {}

utils::Result<std::filesystem::path> ClipFolder::save(std::span<const std::uint8_t> bytes) {
    auto folder = folder_();
    if (!folder) return std::move(folder).take_error();
    std::error_code error;
    // Only the parents are made here. The last folder is left to private_folder, which gives it
    // mode 0700 from the moment it exists.
    std::filesystem::create_directories(folder->parent_path(), error);
    if (error) return utils::fail(fmt::format("Failed to create {}: {}", folder->parent_path().string(), error.message()));
    if (auto made = private_folder(*folder); !made) return std::move(made).take_error();
    remove_old_clips(*folder);

    const std::uint64_t ms = wall_ms_();
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        // Each try takes a fresh number while ms stays the same: if "tiloma-respeak-5000-7.wav"
        // exists, the next try of a lone caller is "tiloma-respeak-5000-8.wav". The counter starts
        // at 0 in every process, so O_EXCL is what settles a clash with a file from another run.
        const std::uint64_t n = counter_.fetch_add(1);
        const auto path = *folder / fmt::format("{}{}-{}{}", kPrefix, ms, n, kSuffix);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return utils::fail(system_text(errno));
        }
        auto written = utils::write_all(fd, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
        // close runs whether or not the write worked, and its own error is kept only when there is
        // no earlier one.
        if (::close(fd) != 0 && written) written = utils::fail(system_text(errno));
        if (!written) {
            ::unlink(path.c_str());
            return std::move(written).take_error();
        }
        return path;
    }
    return utils::fail(fmt::format("no free clip name in {}", folder->string()));
}

ClipFolder& process_clips() {
    static ClipFolder clips(clip_dir, [] { return utils::epoch_ms(); });
    return clips;
}

}  // namespace respeak
