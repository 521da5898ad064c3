/*
 * Builds the application's folder paths from the user's config folder and creates the data folders
 * when they are asked for. config_home feeds app_root, which feeds user_data_dir, and the
 * subfolders all go through the latter, so the parent exists before they are made. Bundled
 * resources are found separately, along an ordered list of candidates. Nothing is cached: the
 * environment and the account entry are read again on each call.
 */
#include "paths/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "utils/file.h"

namespace paths {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNoConfigFolder = "无法获取 Local 数据目录";

std::optional<fs::path> account_home() {
    // sysconf gives -1 when the system states no limit; 16384 bytes are used then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    // A return of 0 with found still null means the user has no account entry, so both are tested.
    // pw_dir points into buffer, and the path built below copies it before the buffer goes away.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
        return std::nullopt;
    }
    return fs::path(found->pw_dir);
}

std::optional<fs::path> executable_path() {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return path;
}

// The parent folder, none for a root or a bare name.
std::optional<fs::path> parent_of(const fs::path& path) {
    if (!path.has_relative_path()) return std::nullopt;
    return path.parent_path();
}

bool path_exists(const fs::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

// Going through user_data_dir first matters: ensure_dir alone would create a missing parent with
// default permissions instead of owner-only ones.
utils::Result<fs::path> user_data_subdir(const char* name) {
    auto user_data = user_data_dir();
    if (!user_data) return user_data;
    fs::path dir = *user_data / name;
    if (auto ensured = ensure_dir(dir); !ensured) return std::move(ensured).take_error();
    return dir;
}

// Number of bytes of the UTF-8 character starting with this byte.
std::size_t utf8_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

}  // namespace

namespace detail {

std::optional<fs::path> config_home(const char* xdg_config_home, const char* home,
                                    const std::optional<fs::path>& account) {
    // A relative or empty XDG_CONFIG_HOME is ignored: with "cfg" there and HOME "/home/u" the
    // result is "/home/u/.config".
    if (xdg_config_home != nullptr && fs::path(xdg_config_home).is_absolute()) return fs::path(xdg_config_home);
    if (home != nullptr && home[0] != '\0') return fs::path(home) / ".config";
    if (account) return *account / ".config";
    return std::nullopt;
}

std::vector<fs::path> resource_candidates(std::string_view resource, const std::optional<fs::path>& executable,
                                          const std::optional<fs::path>& root) {
    // The order is the search priority. For the executable "/opt/t/bin/app" and the resource "r",
    // the list is "r" relative to the working directory, "/opt/t/share/tiloma/r", "Application/r"
    // under the root, then "/opt/t/bin/r". Unknown bases are left out.
    std::vector<fs::path> candidates{fs::path(resource)};
    const std::optional<fs::path> exe_dir = executable ? parent_of(*executable) : std::nullopt;
    if (exe_dir) {
        if (const auto prefix = parent_of(*exe_dir)) candidates.push_back(*prefix / "share" / "tiloma" / resource);
    }
    if (root) candidates.push_back(*root / "Application" / resource);
    if (exe_dir) candidates.push_back(*exe_dir / resource);
    return candidates;
}

}  // namespace detail

std::optional<fs::path> config_home() {
    return detail::config_home(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"), account_home());
}

// Only computes the path; nothing is created here.
utils::Result<fs::path> app_root() {
    const auto config = config_home();
    if (!config) return utils::fail(std::string(kNoConfigFolder));
    return *config / "tiloma";
}

utils::Result<fs::path> user_data_dir() {
    auto root = app_root();
    if (!root) return root;
    fs::path dir = *root / "User Data";
    // The folder holds the history, the settings with provider keys and the
    // logs: made owner-only, and an existing one others can enter is closed.
    if (!path_exists(dir)) {
        // mkdir makes a single level, so the parents must exist first.
        if (auto parents = ensure_dir(*root); !parents) return std::move(parents).take_error();
        // Creating with mode 0700 leaves no moment at which others could enter the new folder.
        // EEXIST means another process made it after the check above, which is fine.
        if (::mkdir(dir.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
            return utils::fail("创建目录失败: " + std::error_code(errno, std::generic_category()).message());
        }
    }
    (void)utils::restrict_to_owner(dir);
    return dir;
}

utils::Result<fs::path> models_dir() { return user_data_subdir("models"); }
utils::Result<fs::path> llm_models_dir() { return user_data_subdir("llm_models"); }
utils::Result<fs::path> logs_dir() { return user_data_subdir("logs"); }
utils::Result<fs::path> tmp_dir() { return user_data_subdir("tmp"); }
utils::Result<fs::path> crash_reports_dir() { return user_data_subdir("crash_reports"); }

utils::Result<void> ensure_dir(const fs::path& path) {
    // Whatever exists at the path counts as success, not only a folder.
    if (path_exists(path)) return {};
    std::error_code error;
    fs::create_directories(path, error);
    // A concurrent creator may have won the race; that is success too.
    if (error && !path_exists(path)) return utils::fail("创建目录失败: " + error.message());
    return {};
}

utils::Result<fs::path> resolve_resource_path(std::string_view resource) {
    auto root = app_root();
    const auto candidates = detail::resource_candidates(
        resource, executable_path(), root ? std::optional<fs::path>(*root) : std::nullopt);
    for (const fs::path& candidate : candidates) {
        if (path_exists(candidate)) return candidate;
    }
    root = app_root();
    if (!root) return utils::fail("Resource not found: " + std::string(resource));
    // Nothing was found, yet this is a success with the expected location, so callers must test
    // for existence, as bundled_models_dir does.
    return *root / "Application" / resource;
}

std::optional<fs::path> bundled_models_dir() {
    auto resolved = resolve_resource_path("resources/models");
    if (!resolved) return std::nullopt;
    std::error_code error;
    if (!fs::is_directory(*resolved, error)) return std::nullopt;
    return *resolved;
}

utils::Result<fs::path> resolve_path(std::string_view path) {
    auto user_data = user_data_dir();
    if (!user_data) return user_data;
    // Looks for a colon right after the first character, whatever its byte length: "C:x" has it at
    // index 1, and "é:x" at index 2 because é takes two bytes. The size test keeps the index
    // inside the text, so a lone "C" passes.
    const bool drive_prefix = !path.empty() && path.size() > utf8_length(static_cast<unsigned char>(path[0])) &&
                              path[utf8_length(static_cast<unsigned char>(path[0]))] == ':';
    if (path.starts_with('/') || path.starts_with('\\') || drive_prefix) {
        return utils::fail("不允许使用绝对路径");
    }
    // Refuses ".." anywhere, so a name such as "a..b" fails as well.
    if (path.find("..") != std::string_view::npos) return utils::fail("路径不允许包含父目录引用");
    // Joining an empty path would add a trailing separator, so the folder is returned as it is.
    if (path.empty()) return *user_data;
    return *user_data / path;
}

}  // namespace paths
