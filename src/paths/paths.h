#pragma once
// Where the back end keeps its per-user files and finds the resources that
// ship with it. Nothing is cached: every call asks the platform again, and
// the folders that must exist are created when missing.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace paths {

// The per-user configuration folder: $XDG_CONFIG_HOME when absolute, else
// $HOME/.config, else the account's home/.config; none when no home is
// known. Not created here.
std::optional<std::filesystem::path> config_home();

// config_home() joined with "tiloma"; not created here.
utils::Result<std::filesystem::path> app_root();

// app_root()/"User Data", created when missing.
utils::Result<std::filesystem::path> user_data_dir();

// User Data/"models", "llm_models", "logs", "tmp", "crash_reports", each
// created when missing.
utils::Result<std::filesystem::path> models_dir();
utils::Result<std::filesystem::path> llm_models_dir();
utils::Result<std::filesystem::path> logs_dir();
utils::Result<std::filesystem::path> tmp_dir();
utils::Result<std::filesystem::path> crash_reports_dir();

// Succeeds when anything exists at path; otherwise creates it as a folder
// with its missing parents (mode 0777 less the umask).
utils::Result<void> ensure_dir(const std::filesystem::path& path);

// The first existing candidate for a relative resource path (see
// resource_candidates), else app_root()/"Application"/resource unchecked,
// else "Resource not found: <resource>".
utils::Result<std::filesystem::path> resolve_resource_path(std::string_view resource);

// "resources/models" when it resolves to an existing folder.
std::optional<std::filesystem::path> bundled_models_dir();

// User Data joined with a caller's relative path. Refuses a path starting
// with "/" or "\" or with a colon as its second character, and any path
// containing "..".
utils::Result<std::filesystem::path> resolve_path(std::string_view path);

namespace detail {

// The configuration folder from the environment and the account's home
// folder (used when HOME is unset or empty); none when neither gives one.
// A relative XDG_CONFIG_HOME is ignored.
std::optional<std::filesystem::path> config_home(const char* xdg_config_home, const char* home,
                                                 const std::optional<std::filesystem::path>& account_home);

// Candidates in search order: the resource relative to the working folder;
// the executable's ../share/tiloma; app root/"Application"; the
// executable's folder. A candidate whose base is unknown is left out.
std::vector<std::filesystem::path> resource_candidates(std::string_view resource,
                                                       const std::optional<std::filesystem::path>& executable,
                                                       const std::optional<std::filesystem::path>& root);

}  // namespace detail

}  // namespace paths
