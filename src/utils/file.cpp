/*
 * Wraps POSIX file calls so that a failed one comes back as a Result holding the system's text for
 * errno. Both writers push their bytes through write_all: replace_file_private does so on a
 * temporary file that becomes the target only by the final rename, while write_file writes into
 * the target itself. TemporaryFile carries the clean-up for the early returns between creation and
 * rename.
 */
#include "utils/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "utils/clock.h"

namespace utils {
namespace {

// Takes the code as an argument, so a caller can save errno before its own clean-up.
utils::Error system_error(int code) { return utils::fail(std::system_category().message(code)); }

// Closes the descriptor and removes the temporary file unless released.
class TemporaryFile {
public:
    TemporaryFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

    // Closes the descriptor, reporting a failed close (a delayed write error).
    int close() {
        const int result = ::close(fd_);
        // Forgotten even when close fails: Linux has released the number by then, and a second
        // close could hit a descriptor another thread has just opened.
        fd_ = -1;
        return result;
    }
    // An empty path makes the destructor skip unlink; call this only once the rename has
    // succeeded.
    void keep() { path_.clear(); }

private:
    int fd_;
    std::string path_;
};

}  // namespace

utils::Result<std::string> read_file(const std::filesystem::path& path, LastLink last_link) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (last_link == LastLink::refuse ? O_NOFOLLOW : 0));
    if (fd < 0) return system_error(errno);
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, as the close below may overwrite errno.
            const int code = errno;
            ::close(fd);
            return system_error(code);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

utils::Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

utils::Result<void> replace_file_private(const std::filesystem::path& path, std::string_view bytes) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    // Placed in path's own folder because rename cannot cross file systems: "a.txt" gives
    // "./.a.txt.XXXXXX", whose last six characters mkostemp fills in.
    std::string pattern = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return system_error(errno);
    TemporaryFile temporary(fd, pattern);
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return system_error(errno);

    if (auto written = write_all(fd, bytes); !written) return written;
    // Must come before the rename; otherwise a crash could leave the target's name on a file whose
    // data never reached the disk.
    if (::fsync(fd) != 0) return system_error(errno);
    if (temporary.close() != 0) return system_error(errno);
    if (::rename(temporary.path().c_str(), path.c_str()) != 0) return system_error(errno);
    temporary.keep();

    // Make the rename itself durable; the new file is complete either way.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

utils::Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return system_error(errno);
    auto written = write_all(fd, bytes);
    // close runs in either case, but its error counts only if the write went well, so the first
    // failure is the one reported.
    if (::close(fd) != 0 && written) return system_error(errno);
    return written;
}

utils::Result<void> restrict_to_owner(const std::filesystem::path& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return errno == ENOENT ? utils::Result<void>() : system_error(errno);
    if (info.st_uid != ::geteuid() || (info.st_mode & (S_IRWXG | S_IRWXO)) == 0) return {};
    if (::chmod(path.c_str(), info.st_mode & S_IRWXU) != 0) return system_error(errno);
    return {};
}

utils::Result<std::filesystem::path> rename_aside(const std::filesystem::path& path, std::string_view label) {
    const std::string stem = path.string() + "." + std::string(label) + "-" + std::to_string(epoch_ms());
    std::filesystem::path aside = stem;
    for (int n = 1;; ++n) {
        struct stat info{};
        // lstat counts a dangling link as taken too. Each retry appends to stem, so the endings
        // run -1, -2 and not -1-2.
        if (::lstat(aside.c_str(), &info) != 0) break;
        aside = stem + "-" + std::to_string(n);
    }
    if (std::rename(path.c_str(), aside.c_str()) != 0) return system_error(errno);
    return aside;
}

}  // namespace utils
