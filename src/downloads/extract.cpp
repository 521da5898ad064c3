/*
 * Unpacks a ZIP archive with libarchive into a staging folder beside the target, so that an
 * archive that fails halfway leaves no partial files in the target. extract_zip and
 * extract_zip_model share the first half: open_archive, fresh_staging, then unpack_entries, which
 * filters names through safe_entry_name and enforces the limits. They differ in what follows:
 * extract_zip merges the staged tree into the target folder through copy_children, while
 * extract_zip_model renames a single model file into place. Errors travel as text in
 * utils::Result, and one decision, is_limit_refusal, is read back from that text.
 */
#include "downloads/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "tonvera/text.h"
#include "utils/file.h"

namespace fs = std::filesystem;

namespace utils::downloader {

namespace {

// Takes an errno value; the generic category maps such numbers to the system's messages.
std::string system_error(int code) { return std::error_code(code, std::generic_category()).message(); }

// A file name as UTF-8 text; a name that is not valid UTF-8 counts as empty.
std::string name_text(const fs::path& path) {
    // A lossy conversion that changes nothing proves the bytes were valid UTF-8 already.
    const std::string raw = path.filename().native();
    return tonvera::text::from_utf8_lossy(raw) == raw ? raw : std::string();
}

// Tests the path itself and not what a link points to, so a dangling symlink counts as existing. A
// status that can't be read counts as absent, and the callers then try to create the folder and
// report that error instead.
bool exists_no_follow(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// Creates path with its ancestors; an existing folder is fine.
utils::Result<void> create_dirs(const fs::path& path) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) return utils::fail(error.message());
    return {};
}

// unique_ptr skips the deleter when it holds null, so a failed archive_read_new never reaches
// archive_read_free.
struct ArchiveCloser {
    void operator()(archive* reader) const { archive_read_free(reader); }
};

// Closes its descriptor at the end of the scope; -1 means there is nothing to close. The struct
// can still be copied, and a copy would close the same descriptor a second time, so keep each one
// where it was created.
struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// libarchive may have no message for a failure and then gives null, which must not reach
// std::string.
std::string archive_text(archive* reader) {
    const char* text = archive_error_string(reader);
    return text != nullptr ? text : "unknown archive error";
}

// Copies each entry of folder into target: folders with copy_dir_all,
// everything else as a file replacing one of the same name. list_error
// leads the text of a failed listing; copy_error words a failed file copy.
utils::Result<void> copy_children(const fs::path& folder, const fs::path& target, std::string_view list_error,
                                  std::string (*copy_error)(const fs::path& file, const std::error_code& error)) {
    // Subfolders recurse by way of copy_dir_all, which calls back here with its own two error
    // texts. The first failure ends the whole copy, and files copied before it stay in target.
    std::error_code error;
    fs::directory_iterator listing(folder, error);
    if (error) return utils::fail(fmt::format("{}: {}", list_error, error.message()));
    for (auto it = fs::begin(listing); it != fs::end(listing); it.increment(error)) {
        if (error) return utils::fail(fmt::format("Failed to read entry: {}", error.message()));
        const fs::path destination = target / it->path().filename();
        if (fs::is_directory(it->path(), error)) {
            if (auto copied = copy_dir_all(it->path(), destination); !copied) return copied;
            continue;
        }
        // Without overwrite_existing, copy_file fails on a file that is already there, so
        // unpacking a second time over an installed model would stop at its first file.
        fs::copy_file(it->path(), destination, fs::copy_options::overwrite_existing, error);
        if (error) return utils::fail(copy_error(it->path(), error));
    }
    return {};
}

// Worded for the top level of extract_zip, and leaves out the file's name. Files further down fail
// with copy_error, because copy_dir_all passes that one on.
std::string move_error(const fs::path&, const std::error_code& error) {
    return fmt::format("Failed to move file: {}", error.message());
}

std::string copy_error(const fs::path& file, const std::error_code& error) {
    return fmt::format("Failed to copy file {}: {}", file.string(), error.message());
}

// Unpacks the archive's entries into staging, within the limits.
utils::Result<void> unpack_entries(archive* reader, const fs::path& staging, const ExtractLimits& limits) {
    // One 64 KiB buffer serves all entries. total_bytes runs across the whole archive and is not
    // reset per entry, so many small files count towards the limit just as one large file does.
    std::vector<char> buffer(1 << 16);
    std::uint64_t total_bytes = 0;
    std::uint64_t index = 0;
    // index counts the entries that are skipped below too, so it matches the entry's position in
    // the archive when it appears in an error text.
    for (;; ++index) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader, &entry);
        if (status == ARCHIVE_EOF) return {};
        // ARCHIVE_WARN still delivers a usable entry, so only results worse than that end the
        // extraction.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            return utils::fail(fmt::format("Failed to read zip entry {}: {}", index, archive_text(reader)));
        }
        // The end of the archive is tested first, so an archive with exactly max_entries entries
        // passes. With a limit of 3, indexes 0 to 2 are unpacked and a fourth header, index 3, is
        // refused.
        if (index >= limits.max_entries) {
            return utils::fail(fmt::format("Zip archive holds more than {} entries", limits.max_entries));
        }
        if (archive_entry_is_encrypted(entry)) {
            return utils::fail(fmt::format("Failed to read zip entry {}: entry is encrypted and no password was given",
                                           index));
        }
        // The UTF-8 form is null when the stored name can't be converted; the raw bytes are the
        // second choice, and an entry with neither is passed over.
        const char* stored = archive_entry_pathname_utf8(entry);
        if (stored == nullptr) stored = archive_entry_pathname(entry);
        if (stored == nullptr) continue;
        const std::string_view stored_name(stored);
        const auto safe = safe_entry_name(stored_name);
        // A refused name skips the entry without failing the archive. An empty path stands for the
        // staging root, which exists already.
        if (!safe || safe->empty()) continue;
        const fs::path output = staging / *safe;

        // The trailing slash alone decides what is a folder. The test needs stored_name, since
        // safe_entry_name drops that slash. Everything else is written as a regular file, so no
        // link is ever created from an archive.
        if (stored_name.ends_with('/')) {
            if (auto made = create_dirs(output); !made) {
                return utils::fail(fmt::format("Failed to create directory {}: {}", output.string(), made.error()));
            }
            continue;
        }
        // An archive may list "a/b.bin" without an entry for "a/", so the parent can't be assumed
        // to exist.
        if (!exists_no_follow(output.parent_path())) {
            if (auto made = create_dirs(output.parent_path()); !made) {
                return utils::fail(fmt::format("Failed to create directory {}: {}", output.parent_path().string(), made.error()));
            }
        }
        // O_TRUNC lets a later entry of the same name replace an earlier one in full, and
        // O_NOFOLLOW makes the open fail if the last path step is a symlink. The descriptor closes
        // at the end of each pass, so the number of entries doesn't use up descriptors.
        FdCloser file{::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666)};
        if (file.fd < 0) return utils::fail(fmt::format("Failed to create file {}: {}", output.string(), system_error(errno)));
        for (;;) {
            const la_ssize_t read = archive_read_data(reader, buffer.data(), buffer.size());
            if (read == 0) break;
            if (read < 0) return utils::fail(fmt::format("Failed to write file {}: {}", output.string(), archive_text(reader)));
            // Counts bytes that really came out of the decompressor, not the size the entry
            // declares. The check comes before the write, so staging never receives more than
            // max_total_bytes; a total exactly at the limit is accepted.
            total_bytes += static_cast<std::uint64_t>(read);
            if (total_bytes > limits.max_total_bytes) {
                return utils::fail(fmt::format("Zip archive unpacks to more than {} bytes", limits.max_total_bytes));
            }
            if (auto written = utils::write_all(file.fd, std::string_view(buffer.data(), static_cast<std::size_t>(read)));
                !written) {
                return utils::fail(fmt::format("Failed to write file {}: {}", output.string(), written.error()));
            }
        }
    }
}

// Both limit errors in unpack_entries begin with this prefix, while its other errors begin with
// "Failed to". Keep the prefix when rewording either of them, or extract_zip no longer removes
// staging after a refusal.
bool is_limit_refusal(const std::string& text) { return text.starts_with("Zip archive "); }

// An archive open for reading, with the descriptor it reads from.
struct OpenArchive {
    // Declared before reader on purpose: members are destroyed in reverse order, so the reader is
    // freed while its descriptor is still open.
    FdCloser file;
    std::unique_ptr<archive, ArchiveCloser> reader;
};

// Fills the caller's object instead of returning one, which keeps the descriptor with a single
// owner. After a failure, whatever was opened is released by that object's destructor.
utils::Result<void> open_archive(const fs::path& archive_path, OpenArchive& opened) {
    opened.file.fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (opened.file.fd < 0) return utils::fail(fmt::format("Failed to open zip file: {}", system_error(errno)));
    opened.reader.reset(archive_read_new());
    if (!opened.reader) return utils::fail("Failed to read zip archive: out of memory");
    // The seekable reader works from the ZIP's central directory, so the input has to be a file
    // that can seek, not a pipe.
    archive_read_support_format_zip_seekable(opened.reader.get());
    if (archive_read_open_fd(opened.reader.get(), opened.file.fd, 1 << 16) != ARCHIVE_OK) {
        return utils::fail(fmt::format("Failed to read zip archive: {}", archive_text(opened.reader.get())));
    }
    return {};
}

// Starts an empty staging folder, removing what an earlier run left there.
utils::Result<void> fresh_staging(const fs::path& staging) {
    std::error_code error;
    // Removing a folder that doesn't exist is no error, so a first run passes through here as
    // well.
    fs::remove_all(staging, error);
    if (error) return utils::fail(fmt::format("Failed to create temp directory: {}", error.message()));
    if (auto made = create_dirs(staging); !made) {
        return utils::fail(fmt::format("Failed to create temp directory: {}", made.error()));
    }
    return {};
}

// Files the model scanner reads: the extension exactly ".gguf" or ".bin".
bool is_model_file_name(const fs::path& path) { return path.extension() == ".gguf" || path.extension() == ".bin"; }

// Removes the staging folder when the extraction ends, however it ends.
struct StagingRemover {
    fs::path staging;
    ~StagingRemover() {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
    }
};

}  // namespace

// Works on the text alone and never touches the disk. "a/./b//../c" becomes "a/c". "a/../../x" is
// refused, since its second ".." finds no step left to remove, even though a later step goes down
// again.
std::optional<fs::path> safe_entry_name(std::string_view stored_name) {
    if (stored_name.find('\0') != std::string_view::npos) return std::nullopt;
    if (stored_name.starts_with('/')) return std::nullopt;
    std::vector<std::string_view> steps;
    std::size_t start = 0;
    // The bound includes size() so that a name ending in "/" yields one last empty step, which is
    // dropped: "models/" gives "models". An empty name runs through once and gives an empty path.
    while (start <= stored_name.size()) {
        std::size_t end = stored_name.find('/', start);
        if (end == std::string_view::npos) end = stored_name.size();
        const std::string_view step = stored_name.substr(start, end - start);
        if (step == "..") {
            if (steps.empty()) return std::nullopt;
            steps.pop_back();
        } else if (!step.empty() && step != ".") {
            steps.push_back(step);
        }
        start = end + 1;
    }
    fs::path relative;
    for (const std::string_view step : steps) relative /= fs::path(std::string(step));
    return relative;
}

// "models/base.gguf" gives "models/base.extract_tmp". Targets that differ only in their extension
// share one staging folder, so they must not be unpacked at the same time.
fs::path staging_path(const fs::path& target) {
    fs::path staging = target;
    return staging.replace_extension("extract_tmp");
}

utils::Result<void> extract_zip(const fs::path& archive_path, const fs::path& target, const ExtractLimits& limits) {
    OpenArchive opened;
    if (auto ready = open_archive(archive_path, opened); !ready) return ready;

    if (!exists_no_follow(target)) {
        if (auto made = create_dirs(target); !made) {
            return utils::fail(fmt::format("Failed to create directory: {}", made.error()));
        }
    }
    // A staging folder left by an earlier failed run would leak its files
    // into this target, so every extraction starts from an empty one.
    const fs::path staging = staging_path(target);
    if (auto made = fresh_staging(staging); !made) return made;
    std::error_code error;
    if (auto unpacked = unpack_entries(opened.reader.get(), staging, limits); !unpacked) {
        // Other failures leave the staging folder behind; the next extraction to this target
        // clears it in fresh_staging.
        if (is_limit_refusal(unpacked.error())) fs::remove_all(staging, error);
        return unpacked;
    }
    opened.reader.reset();

    std::vector<fs::path> listed;
    fs::directory_iterator listing(staging, error);
    if (error) return utils::fail(fmt::format("Failed to read temp directory: {}", error.message()));
    for (auto it = fs::begin(listing); it != fs::end(listing); it.increment(error)) {
        if (error) break;
        listed.push_back(it->path());
    }

    bool flatten = false;
    // Only a folder that is alone at the top can be a wrapper; a single file beside it keeps the
    // layout as it is. For a target "whisper-base", the folders "whisper-base-main" and "base" are
    // both unwrapped, because one name contains the other, while "weights" stays as a subfolder.
    if (listed.size() == 1 && fs::is_directory(listed.front(), error)) {
        const std::string name = name_text(listed.front());
        const std::string target_name = name_text(target);
        flatten = name.find(target_name) != std::string::npos || target_name.find(name) != std::string::npos ||
                  name == "models";
    }
    auto copied = flatten ? copy_children(listed.front(), target, "Failed to read nested directory", move_error)
                          : copy_children(staging, target, "Failed to read temp directory", move_error);
    if (!copied) return copied;

    fs::remove_all(staging, error);
    if (error) return utils::fail(fmt::format("Failed to clean up temp directory: {}", error.message()));
    return {};
}

utils::Result<fs::path> extract_zip_model(const fs::path& archive_path, const fs::path& target,
                                          const ExtractLimits& limits) {
    OpenArchive opened;
    if (auto ready = open_archive(archive_path, opened); !ready) return std::move(ready).take_error();
    // Created before fresh_staging so that a half-made folder is removed too. On success the model
    // file has been renamed away by the time this runs, and only the leftovers are deleted.
    const StagingRemover staging{staging_path(target)};
    if (auto made = fresh_staging(staging.staging); !made) return std::move(made).take_error();
    if (auto unpacked = unpack_entries(opened.reader.get(), staging.staging, limits); !unpacked) {
        return std::move(unpacked).take_error();
    }
    opened.reader.reset();

    std::vector<fs::path> model_files;
    std::vector<std::string> left_out;
    std::error_code error;
    fs::recursive_directory_iterator walk(staging.staging, error);
    if (error) return utils::fail(fmt::format("Failed to read temp directory: {}", error.message()));
    for (auto it = fs::begin(walk); it != fs::end(walk); it.increment(error)) {
        if (error) return utils::fail(fmt::format("Failed to read temp directory: {}", error.message()));
        if (!it->is_regular_file(error)) continue;
        const std::string relative = fs::relative(it->path(), staging.staging, error).string();
        if (is_model_file_name(it->path())) {
            model_files.push_back(it->path());
        } else {
            left_out.push_back(relative);
        }
    }
    if (model_files.empty()) return utils::fail("The archive holds no model file (a .gguf or .bin file)");
    if (model_files.size() > 1) {
        // Directory iteration has no fixed order; sorting keeps the message the same from run to
        // run.
        std::sort(model_files.begin(), model_files.end());
        std::string names;
        for (const fs::path& file : model_files) {
            names += (names.empty() ? "" : ", ") + fs::relative(file, staging.staging, error).string();
        }
        return utils::fail(fmt::format("The archive holds {} model files ({}); a model archive holds one",
                                       model_files.size(), names));
    }
    if (!left_out.empty()) {
        spdlog::info("[Download] Files of the archive left out beside the model: {}", fmt::join(left_out, ", "));
    }

    fs::path model = target;
    // The extension comes from the archive: target "qwen.gguf" with "x.bin" inside gives
    // "qwen.bin". Callers must therefore use the returned path, not the one they passed in.
    model.replace_extension(model_files.front().extension());
    if (model.has_parent_path()) {
        if (auto made = create_dirs(model.parent_path()); !made) {
            return utils::fail(fmt::format("Failed to create directory {}: {}", model.parent_path().string(), made.error()));
        }
    }
    // Staging lies in the same parent folder as the model, so this is normally a plain rename
    // within one filesystem, which replaces an older model file in one step without copying its
    // data.
    fs::rename(model_files.front(), model, error);
    if (error) return utils::fail(fmt::format("Failed to move the model file to {}: {}", model.string(), error.message()));
    return model;
}

utils::Result<void> copy_dir_all(const fs::path& source, const fs::path& destination) {
    if (auto made = create_dirs(destination); !made) {
        return utils::fail(fmt::format("Failed to create directory {}: {}", destination.string(), made.error()));
    }
    return copy_children(source, destination, fmt::format("Failed to read directory {}", source.string()), copy_error);
}

}  // namespace utils::downloader
