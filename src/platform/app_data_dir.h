#pragma once
// The per-application data folder the shell gives the application for its
// own files (the provider model cache, the cloud-feature files): the data
// home ($XDG_DATA_HOME when absolute, else $HOME/.local/share) joined with
// the application identifier. Asked afresh at every call; never created here.

#include <filesystem>
#include <string_view>

#include "utils/result.h"

namespace platform {

inline constexpr std::string_view kAppIdentifier = "com.tiloma.desktop";

// Fails with "No data folder: neither XDG_DATA_HOME nor HOME is an absolute
// path" when the environment names no absolute folder.
utils::Result<std::filesystem::path> app_data_dir();

namespace detail {

// The folder from the two environment values (null: unset).
utils::Result<std::filesystem::path> app_data_dir(const char* xdg_data_home, const char* home);

}  // namespace detail

}  // namespace platform
