#include "updater/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "utils/file.h"

namespace fs = std::filesystem;

namespace updater {

namespace {

std::string system_error(int code) { return std::error_code(code, std::generic_category()).message(); }

struct ArchiveCloser {
    void operator()(archive* reader) const { archive_read_free(reader); }
};

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

std::string archive_text(archive* reader) {
    const char* text = archive_error_string(reader);
    return text != nullptr ? text : "unknown archive error";
}

// The steps of a relative name, "." and empty steps dropped, ".." kept.
std::vector<std::string_view> steps_of(std::string_view name) {
    std::vector<std::string_view> steps;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view step = name.substr(start, end - start);
        if (!step.empty() && step != ".") steps.push_back(step);
        start = end + 1;
    }
    return steps;
}

// The steps of an entry name; none for an absolute name, a ".." step or a
// NUL byte.
std::optional<std::vector<std::string>> entry_steps(std::string_view name) {
    if (name.starts_with('/') || name.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string> steps;
    for (const std::string_view step : steps_of(name)) {
        if (step == "..") return std::nullopt;
        steps.emplace_back(step);
    }
    return steps;
}

// Whether a link target, read from the folder `depth` steps below the
// root, stays inside the root by its text alone.
bool target_stays_inside(std::string_view target, std::size_t depth) {
    if (target.empty() || target.starts_with('/') || target.find('\0') != std::string_view::npos) return false;
    for (const std::string_view step : steps_of(target)) {
        if (step != "..") {
            ++depth;
        } else if (depth-- == 0) {
            return false;
        }
    }
    return true;
}

class Unpacker {
public:
    Unpacker(archive* reader, const fs::path& destination, const utils::downloader::ExtractLimits& limits)
        : reader_(reader), destination_(destination), limits_(limits) {}

    utils::Result<void> run() {
        root_ = Fd(::open(destination_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!root_.valid()) return utils::fail(fmt::format("cannot open {}: {}", destination_.string(), system_error(errno)));
        for (std::uint64_t index = 0;; ++index) {
            archive_entry* entry = nullptr;
            const int status = archive_read_next_header(reader_, &entry);
            if (status == ARCHIVE_EOF) break;
            if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
                return utils::fail(fmt::format("entry {}: {}", index, archive_text(reader_)));
            }
            if (index >= limits_.max_entries) {
                return utils::fail(fmt::format("Update archive holds more than {} entries", limits_.max_entries));
            }
            if (auto unpacked = unpack(entry); !unpacked) return unpacked;
        }
        return check_links();
    }

private:
    // The folder that holds the entry's last step, reached without
    // following any link and created as needed.
    utils::Result<Fd> parent_of(const std::vector<std::string>& steps, std::string_view name) {
        Fd folder(::dup(root_.get()));
        if (!folder.valid()) return utils::fail(system_error(errno));
        for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
            int next = ::openat(folder.get(), steps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0 && errno == ENOENT) {
                if (::mkdirat(folder.get(), steps[i].c_str(), 0755) != 0 && errno != EEXIST) {
                    return utils::fail(fmt::format("cannot create the folder of \"{}\": {}", name, system_error(errno)));
                }
                next = ::openat(folder.get(), steps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (next < 0) {
                if (errno == ELOOP || errno == ENOTDIR) {
                    return utils::fail(fmt::format("entry \"{}\" passes through a link or a file", name));
                }
                return utils::fail(fmt::format("cannot open the folder of \"{}\": {}", name, system_error(errno)));
            }
            folder = Fd(next);
        }
        return folder;
    }

    fs::path path_of(const std::vector<std::string>& steps) const {
        fs::path path = destination_;
        for (const std::string& step : steps) path /= step;
        return path;
    }

    // Makes room for a new entry: an earlier file or link of that name goes.
    static void remove_earlier(int folder, const std::string& step) {
        struct stat info {};
        if (::fstatat(folder, step.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode)) {
            ::unlinkat(folder, step.c_str(), 0);
        }
    }

    utils::Result<void> unpack(archive_entry* entry) {
        const char* stored = archive_entry_pathname_utf8(entry);
        if (stored == nullptr) stored = archive_entry_pathname(entry);
        if (stored == nullptr) return utils::fail("an entry has no name");
        const std::string name(stored);
        const auto steps = entry_steps(name);
        if (!steps) return utils::fail(fmt::format("entry \"{}\" leaves the archive folder", name));
        if (steps->empty()) return {};  // the archive's root itself
        auto folder = parent_of(*steps, name);
        if (!folder) return std::move(folder).take_error();
        const std::string& last = steps->back();
        const mode_t mode = archive_entry_perm(entry) & 0777;

        if (const char* hardlink = archive_entry_hardlink(entry)) {
            const auto target_steps = entry_steps(hardlink);
            if (!target_steps || target_steps->empty()) {
                return utils::fail(fmt::format("link \"{}\" points outside the archive folder", name));
            }
            auto target_folder = parent_of(*target_steps, hardlink);
            if (!target_folder) return std::move(target_folder).take_error();
            remove_earlier(folder->get(), last);
            if (::linkat(target_folder->get(), target_steps->back().c_str(), folder->get(), last.c_str(), 0) != 0) {
                return utils::fail(fmt::format("cannot link \"{}\": {}", name, system_error(errno)));
            }
            // A second name of a link reads its target from another folder.
            struct stat info {};
            if (::fstatat(folder->get(), last.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
                links_.push_back(path_of(*steps));
            }
            return {};
        }

        switch (archive_entry_filetype(entry)) {
            case AE_IFDIR: {
                if (::mkdirat(folder->get(), last.c_str(), mode | 0700) != 0) {
                    struct stat info {};
                    if (errno != EEXIST || ::fstatat(folder->get(), last.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                        !S_ISDIR(info.st_mode)) {
                        return utils::fail(fmt::format("cannot create folder \"{}\"", name));
                    }
                }
                return {};
            }
            case AE_IFLNK: {
                const char* target = archive_entry_symlink(entry);
                if (target == nullptr || !target_stays_inside(target, steps->size() - 1)) {
                    return utils::fail(fmt::format("link \"{}\" points outside the archive folder", name));
                }
                remove_earlier(folder->get(), last);
                if (::symlinkat(target, folder->get(), last.c_str()) != 0) {
                    return utils::fail(fmt::format("cannot create link \"{}\": {}", name, system_error(errno)));
                }
                links_.push_back(path_of(*steps));
                return {};
            }
            case AE_IFREG:
                return write_file(folder->get(), last, name, mode);
            default:
                return utils::fail(fmt::format("entry \"{}\" is neither a file, a folder nor a link", name));
        }
    }

    utils::Result<void> write_file(int folder, const std::string& step, const std::string& name, mode_t mode) {
        remove_earlier(folder, step);
        Fd file(::openat(folder, step.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!file.valid()) return utils::fail(fmt::format("cannot create \"{}\": {}", name, system_error(errno)));
        char buffer[1 << 16];
        for (;;) {
            const la_ssize_t read = archive_read_data(reader_, buffer, sizeof buffer);
            if (read == 0) break;
            if (read < 0) return utils::fail(fmt::format("entry \"{}\": {}", name, archive_text(reader_)));
            total_bytes_ += static_cast<std::uint64_t>(read);
            if (total_bytes_ > limits_.max_total_bytes) {
                return utils::fail(fmt::format("Update archive unpacks to more than {} bytes", limits_.max_total_bytes));
            }
            if (auto written = utils::write_all(file.get(), std::string_view(buffer, static_cast<std::size_t>(read)));
                !written) {
                return utils::fail(fmt::format("cannot write \"{}\": {}", name, written.error()));
            }
        }
        // The permission bits the archive gives, whatever the umask.
        if (::fchmod(file.get(), mode) != 0) return utils::fail(fmt::format("cannot set the mode of \"{}\"", name));
        return {};
    }

    // With every entry in place, each link's target, read from the link's
    // own folder, must still resolve inside the destination: links through
    // other links are caught here. The target is resolved, not the link
    // itself, so a dangling target is checked too.
    utils::Result<void> check_links() const {
        std::error_code error;
        const fs::path root = fs::canonical(destination_, error);
        if (error) return utils::fail(fmt::format("cannot resolve {}: {}", destination_.string(), error.message()));
        for (const fs::path& link : links_) {
            fs::path resolved;
            const fs::path target = fs::read_symlink(link, error);
            if (!error) {
                const fs::path folder = fs::canonical(link.parent_path(), error);
                if (!error) resolved = fs::weakly_canonical(folder / target, error);
            }
            const auto inside = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end()).first;
            if (error || inside != root.end()) {
                return utils::fail(
                    fmt::format("link \"{}\" points outside the archive folder", link.lexically_relative(destination_).string()));
            }
        }
        return {};
    }

    archive* reader_;
    const fs::path& destination_;
    const utils::downloader::ExtractLimits& limits_;
    Fd root_;
    std::uint64_t total_bytes_ = 0;
    std::vector<fs::path> links_;
};

}  // namespace

utils::Result<void> unpack_update_archive(std::string_view bytes, const fs::path& destination,
                                          const utils::downloader::ExtractLimits& limits) {
    std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
    if (!reader) return utils::fail("out of memory");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return utils::fail(archive_text(reader.get()));
    }
    Unpacker unpacker(reader.get(), destination, limits);
    return unpacker.run();
}

}  // namespace updater
