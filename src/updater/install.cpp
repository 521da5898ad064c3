#include "updater/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "process/runner.h"
#include "tonvera/text.h"
#include "updater/archive.h"
#include "updater/check.h"
#include "utils/log_target.h"

namespace fs = std::filesystem;

namespace updater {

namespace {

std::string system_error(int code) { return std::error_code(code, std::generic_category()).message(); }

// A file name as UTF-8 text, else the fallback.
std::string name_or(const fs::path& path, std::string_view fallback) {
    const std::string raw = path.filename().native();
    return !raw.empty() && tonvera::text::from_utf8_lossy(raw) == raw ? raw : std::string(fallback);
}

// Creates a fresh owner-only folder; an earlier one of the name (left by a
// failed run) is removed first.
utils::Result<void> fresh_folder(const fs::path& folder, std::string_view clean_error, std::string_view create_error) {
    std::error_code error;
    fs::remove_all(folder, error);
    if (error) return utils::fail(fmt::format("{}: {}", clean_error, error.message()));
    if (::mkdir(folder.c_str(), 0700) != 0) return utils::fail(fmt::format("{}: {}", create_error, system_error(errno)));
    return {};
}

bool is_program(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

utils::Result<fs::path> running_executable(const UpdaterSettings& settings) {
    if (settings.executable) return *settings.executable;
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error) return utils::fail(error.message());
    return path;
}

// Puts the old installation back from the backup; the text to add to the
// error when that fails too.
std::string restore(const fs::path& backup, const fs::path& install) {
    std::error_code error;
    fs::rename(backup, install, error);
    if (!error) return {};
    return fmt::format("; the old app is kept at {} ({})", backup.string(), error.message());
}

std::mutex& install_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::optional<fs::path> install_folder_of(const fs::path& executable) {
    const fs::path bin = executable.parent_path();
    if (bin.filename() != "bin" || !bin.has_parent_path() || bin.parent_path() == bin.root_path()) return std::nullopt;
    return bin.parent_path();
}

bool owned_by_package_manager(const fs::path& path) {
    const auto status = process::run_and_wait("dpkg-query", {"--search", "--", path.string()});
    return status && *status == 0;
}

utils::Result<void> install_update_v2(const fs::path& archive, std::string_view bytes, InstallContext& context) {
    const auto log = utils::log_target(kTarget);
    log->info("[UpdaterV2] Installing update from: {}", archive.string());
    std::unique_lock running(install_mutex(), std::try_to_lock);
    if (!running.owns_lock()) return utils::fail("Another update is being installed");
    if (!context.restart_application) return utils::fail("Failed to install update: the application cannot be restarted");

    log->info("[UpdaterV2] Installing Linux update...");
    auto executable = running_executable(context.settings);
    if (!executable) return utils::fail(fmt::format("Failed to get current exe path: {}", executable.error()));
    log->info("[UpdaterV2] Current exe path: {}", executable->string());
    const auto install = install_folder_of(*executable);
    if (!install) return utils::fail(fmt::format("Failed to find install folder in path: {}", executable->string()));
    log->info("[UpdaterV2] Current app path: {}", install->string());

    if (owned_by_package_manager(*executable) || owned_by_package_manager(*install)) {
        return utils::fail(fmt::format(
            "{} is managed by the system package manager: update it through the package manager", install->string()));
    }
    const fs::path parent = install->parent_path();
    if (::access(parent.c_str(), W_OK | X_OK) != 0 || ::access(install->c_str(), W_OK) != 0) {
        return utils::fail(fmt::format("No permission to replace {}: reinstall it as its owner", install->string()));
    }

    const std::string bundle_name = name_or(*install, "tiloma");
    const std::string program_name = name_or(*executable, "tiloma");
    const fs::path staging = parent / fmt::format(".{}.update", bundle_name);
    const fs::path backup = parent / fmt::format(".{}.backup", bundle_name);
    const auto clean_up = [&] {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        fs::remove_all(backup, ignored);
    };
    if (auto made = fresh_folder(backup, "Failed to clean backup dir", "Failed to create backup dir"); !made) return made;
    if (auto made = fresh_folder(staging, "Failed to clean temp dir", "Failed to create temp dir"); !made) {
        clean_up();
        return made;
    }

    if (auto unpacked = unpack_update_archive(bytes, staging, context.settings.extract_limits); !unpacked) {
        clean_up();
        return utils::fail(fmt::format("Failed to extract archive: {}", unpacked.error()));
    }
    log->info("[UpdaterV2] Archive extracted successfully");

    const fs::path bundle = staging / bundle_name;
    std::error_code error;
    if (fs::symlink_status(bundle, error).type() != fs::file_type::directory) {
        clean_up();
        return utils::fail(fmt::format("Extracted app not found at \"{}\"", bundle.string()));
    }
    const fs::path new_program = bundle / "bin" / program_name;
    if (!is_program(new_program)) {
        clean_up();
        return utils::fail(fmt::format("Extracted app has no program at \"{}\"", new_program.string()));
    }

    const fs::path old_app = backup / "old_app";
    fs::rename(*install, old_app, error);
    if (error) {
        clean_up();
        return utils::fail(fmt::format("Failed to backup old app: {}", error.message()));
    }
    log->info("[UpdaterV2] Old app moved to backup");
    log->info("[UpdaterV2] Moving new app to destination...");
    fs::rename(bundle, *install, error);
    if (error) {
        const std::string kept = restore(old_app, *install);
        if (kept.empty()) clean_up();
        return utils::fail(fmt::format("Failed to move new app: {}{}", error.message(), kept));
    }

    clean_up();
    log->info("[UpdaterV2] Installation complete");
    // Started now, the new program would find this run's instance lock and
    // hand its start over to it; the restart starts it after the run.
    log->info("[UpdaterV2] Restarting app...");
    context.restart_application();
    return {};
}

}  // namespace updater
