#pragma once
// The per-application data folder the shell gives the application for its
// own files (the provider model cache, the cloud-feature files): the data
// home ($XDG_DATA_HOME when absolute, else $HOME/.local/share) joined with
// the application identifier. Asked afresh at every call; never created here.

#include <filesystem>
#include <optional>
#include <string_view>

#include "app_context/app_config.h"
#include "utils/result.h"

namespace platform {

inline constexpr std::string_view kAppIdentifier = app_context::kIdentifier;

// The user's data home: $XDG_DATA_HOME when absolute, else $HOME/.local/share;
// none when neither names an absolute folder.
std::optional<std::filesystem::path> data_home();

// Fails with "No data folder: neither XDG_DATA_HOME nor HOME is an absolute
// path" when the environment names no absolute folder.
utils::Result<std::filesystem::path> app_data_dir();

namespace detail {

// The data home from the two environment values (null: unset).
std::optional<std::filesystem::path> data_home(const char* xdg_data_home, const char* home);
// The application's folder below it.
utils::Result<std::filesystem::path> app_data_dir(const char* xdg_data_home, const char* home);

}  // namespace detail

}  // namespace platform
