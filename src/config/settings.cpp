/*
 * Loads, checks, upgrades and saves the settings file. A load reads the text, parses it and
 * compares the stored version, then either resets to the defaults or migrates and writes back what
 * changed. Three flags carry state from one load to the next: whether a version check has been
 * made, whether a reset happened, and whether that reset could not be written. Before a file of
 * another version is replaced during a load, its original text is copied to the backup path.
 */
#include "config/settings.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include "config/migrate.h"
#include "paths/paths.h"
#include "tonvera/text.h"
#include "utils/file.h"

namespace config {
namespace fs = std::filesystem;
namespace {

std::string version_text(const std::optional<std::uint32_t>& version) {
    return version ? std::to_string(*version) : "none";
}

// Copies the rejected file aside and writes the defaults over it. When the
// copy cannot be made the file is kept and the defaults are used in memory
// only, so the user's settings are never lost with no copy left.
utils::Result<LoadConfigResult> reset_to_defaults(const fs::path& file, const std::string& old_text,
                                                  const std::optional<std::uint32_t>& stored) {
    VERSION_CHECKED = true;
    // Not cleared by later loads, which therefore keep reporting a version mismatch even when the
    // rewritten file is current.
    CONFIG_RESET_OCCURRED = true;
    const fs::path backup = backup_path(file);
    spdlog::info("[Config] Config version mismatch (expected {}, got {}). Backing up to {}", kConfigVersion,
                 version_text(stored), backup.string());
    AppConfig defaults = AppConfig::defaults();
    // The backup is written from the text already read, so it holds exactly what was judged, even
    // if the file has changed since.
    if (auto copied = utils::replace_file_private(backup, old_text); !copied) {
        spdlog::warn("[Config] Failed to backup old config: {}", copied.error());
        spdlog::warn("[Config] Keeping {} as it is; the default config is used in memory until a save succeeds",
                     file.string());
        // Makes the next load attempt the reset again although the version check has already been
        // made.
        RESET_NOT_WRITTEN = true;
        return LoadConfigResult{std::move(defaults), false};
    }
    RESET_NOT_WRITTEN = false;

    spdlog::info("[Config] New default config has config_version: {}", version_text(defaults.config_version));
    const std::string text = json::to_pretty(defaults);
    spdlog::info("[Config] Serialized config contains 'configVersion': {}",
                 text.find("\"configVersion\"") != std::string::npos);
    if (auto written = utils::replace_file_private(file, text); !written) {
        return utils::fail("Failed to write config file: " + written.error());
    }
    spdlog::info("[Config] Config reset to default (version {})", kConfigVersion);
    return LoadConfigResult{std::move(defaults), false};
}

}  // namespace

utils::Result<fs::path> config_path() {
    auto folder = paths::user_data_dir();
    if (!folder) return folder;
    return *folder / "config.json";
}

// Only the last extension is replaced, so "config.json" becomes "config.backup.json" in the same
// folder. An earlier backup there is overwritten.
fs::path backup_path(const fs::path& config_file) {
    fs::path backup = config_file;
    backup.replace_extension("backup.json");
    return backup;
}

utils::Result<void> write_config_file(const fs::path& file, const AppConfig& config) {
    if (auto written = utils::replace_file_private(file, json::to_pretty(config)); !written) {
        return utils::fail("Failed to write config file: " + written.error());
    }
    return {};
}

// Writes to the standard path and puts the caller's prefix unchanged before the error, so it must
// bring its own separator. A failure to find the folder is passed on without the prefix.
utils::Result<void> write_shared_config(const AppConfig& config, std::string_view failure_prefix) {
    auto file = config_path();
    if (!file) return std::move(file).take_error();
    if (auto written = utils::replace_file_private(*file, json::to_pretty(config)); !written) {
        return utils::fail(std::string(failure_prefix) + written.error());
    }
    return {};
}

utils::Result<LoadConfigResult> load_config() {
    auto file = config_path();
    if (!file) return std::move(file).take_error();
    struct stat info{};
    if (::stat(file->c_str(), &info) != 0) {
        spdlog::info("[Config] Config file not found, using default config");
        // Nothing is written here: the defaults live in memory until something saves them. They
        // count as matching because there is no older file to report.
        return LoadConfigResult{AppConfig::defaults(), true};
    }

    auto text = utils::read_file(*file);
    if (!text) return utils::fail("Failed to read config file: " + text.error());
    // Lossy decoding changes only invalid input, so any difference means the bytes were not UTF-8.
    // Such a file is refused before the version check and is never reset or overwritten here.
    if (tonvera::text::from_utf8_lossy(*text) != *text) {
        return utils::fail("Failed to read config file: stream did not contain valid UTF-8");
    }

    auto parsed = json::from_text<AppConfig>(*text);
    // Text that cannot be parsed has no version, the same as a file without the key. Neither can
    // equal 3, so both count as a mismatch.
    const std::optional<std::uint32_t> stored = parsed ? parsed->config_version : std::nullopt;
    const bool matches = parsed && stored == kConfigVersion;
    spdlog::info("[Config] Version check: version_checked={}, version_matches={}, expected={}, got={}",
                 VERSION_CHECKED.load(), matches, kConfigVersion, version_text(stored));

    // A reset that could not back the file up is tried again while the file
    // still does not match.
    if ((!VERSION_CHECKED.load() || RESET_NOT_WRITTEN.load()) && !matches) {
        return reset_to_defaults(*file, *text, stored);
    }

    VERSION_CHECKED = true;
    // Reached with unparsable text only after an earlier check; the first load would have reset
    // the file.
    if (!parsed) return utils::fail("Failed to parse config file: " + parsed.error());
    AppConfig config = std::move(*parsed);
    if (run_migrations(config)) {
        spdlog::info("[Config] Migration occurred, saving updated config");
        // A file of another version is copied aside before it is rewritten.
        bool keep_file = false;
        if (!matches) {
            // The raw text is saved, not the parsed settings, because parsing has already dropped
            // unknown keys.
            if (auto copied = utils::replace_file_private(backup_path(*file), *text); !copied) {
                spdlog::warn("[Config] Failed to backup old config: {}", copied.error());
                spdlog::warn("[Config] Keeping {} as it is; the migrated config is used in memory", file->string());
                keep_file = true;
            }
        }
        if (!keep_file) {
            // A failed write fails the whole load, so the migrated settings are not returned.
            if (auto written = write_config_file(*file, config); !written) return std::move(written).take_error();
        }
    }
    bool version_matches = matches;
    if (CONFIG_RESET_OCCURRED.load()) {
        spdlog::info("[Config] Config reset occurred earlier, returning version_matches=false");
        version_matches = false;
    }
    spdlog::info("[Config] Loaded config with {} scenes, version_matches={}", config.scenes.size(),
                 version_matches);
    return LoadConfigResult{std::move(config), version_matches};
}

bool config_exists() {
    auto file = config_path();
    if (!file) return false;
    struct stat info{};
    return ::stat(file->c_str(), &info) == 0;
}

utils::Result<std::string> get_model_storage_path() {
    auto folder = paths::models_dir();
    if (!folder) return std::move(folder).take_error();
    // Folder names may hold arbitrary bytes; the conversion ensures that the answer is valid
    // UTF-8, so it is meant for display and may differ from the real path.
    return tonvera::text::from_utf8_lossy(folder->string());
}

}  // namespace config
