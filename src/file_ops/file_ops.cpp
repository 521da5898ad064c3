#include "file_ops/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "utils/file.h"

namespace file_ops {
namespace {

utils::Error system_error(int code) { return utils::fail(std::system_category().message(code)); }

}  // namespace

Entry inspect(const std::filesystem::path& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return Entry::none;
    return S_ISDIR(info.st_mode) ? Entry::folder : Entry::other;
}

utils::Result<bool> stays_inside(const std::filesystem::path& base, const std::filesystem::path& path) {
    std::error_code error;
    const std::filesystem::path real_base = std::filesystem::canonical(base, error);
    if (error) return utils::fail(error.message());
    const std::filesystem::path real = std::filesystem::weakly_canonical(path, error);
    if (error) return utils::fail(error.message());
    const auto mismatch = std::mismatch(real_base.begin(), real_base.end(), real.begin(), real.end());
    return mismatch.first == real_base.end();
}

utils::Result<std::string> read_whole_file(const std::filesystem::path& path) {
    return utils::read_file(path, utils::LastLink::refuse);
}

utils::Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
    return utils::replace_file_private(path, bytes);
}

utils::Result<void> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return system_error(errno);
    return {};
}

utils::Result<void> remove_tree(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error) return utils::fail(error.message());
    return {};
}

utils::Result<std::vector<std::string>> list_names(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return system_error(errno);
    DIR* folder = ::fdopendir(fd);
    if (folder == nullptr) {
        const int code = errno;
        ::close(fd);
        return system_error(code);
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(folder);
    return names;
}

bool names_base_folder(std::string_view relative) {
    std::size_t start = 0;
    while (start <= relative.size()) {
        const std::size_t slash = relative.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? relative.size() : slash;
        const std::string_view part = relative.substr(start, end - start);
        if (!part.empty() && part != ".") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

}  // namespace file_ops
