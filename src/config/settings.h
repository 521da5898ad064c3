#pragma once
// Loading, migrating and writing config.json.
//
// A stored file belongs to this build when it reads as AppConfig with
// configVersion 3. The first load of a process that meets any other file
// backs it up to config.backup.json and resets it to the defaults; later
// loads in the process only migrate (and report versionMatches false). A
// file of another version is never written over before its backup is made:
// without a backup it stays as it is and the settings live in memory.

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "json/codec.h"
#include "utils/result.h"

namespace config {

// Process-wide, never cleared: some load has reached the version check /
// has reset the settings.
inline std::atomic<bool> VERSION_CHECKED{false};
inline std::atomic<bool> CONFIG_RESET_OCCURRED{false};
// The last reset could not back the stored file up, so the file was kept and
// the defaults live in memory only; cleared by a reset that writes.
inline std::atomic<bool> RESET_NOT_WRITTEN{false};

struct LoadConfigResult {
    AppConfig config;
    bool version_matches = true;  // false: the page shows its reset notice
};

// User Data/config.json.
utils::Result<std::filesystem::path> config_path();

// config.backup.json beside the settings file.
std::filesystem::path backup_path(const std::filesystem::path& config_file);

// Writes config as pretty JSON over the file through a temporary file in the
// same folder, owner-only (0600), so the old file stays whole until the new
// one is complete. Fails with "Failed to write config file: …".
utils::Result<void> write_config_file(const std::filesystem::path& file, const AppConfig& config);

// Replaces User Data/config.json with the whole record as pretty JSON,
// owner-only (0600), as the settings commands do with the settings lock
// held. Fails with the User Data folder's error or failure_prefix followed
// by the system's error text.
utils::Result<void> write_shared_config(const AppConfig& config,
                                        std::string_view failure_prefix = "Failed to write config: ");

// Reads config.json afresh (no lock). No file: the defaults, nothing written.
utils::Result<LoadConfigResult> load_config();

// Whether config.json exists; false when the User Data folder is unknown.
bool config_exists();

// The models folder as text (invalid UTF-8 replaced).
utils::Result<std::string> get_model_storage_path();

}  // namespace config

// The load_config command result: {"config": …, "versionMatches": …}.
template <>
struct json::Record<config::LoadConfigResult> {
    using T = config::LoadConfigResult;
    static constexpr std::string_view expecting = "struct LoadConfigResult";
    static constexpr auto fields = std::tuple{
        json::field("config", &T::config),
        json::field("versionMatches", &T::version_matches),
    };
};
