/*
 * Derives the data folder from two environment values; the detail functions take them as
 * arguments, and the public overloads merely read the environment and pass it on.
 */
#include "platform/app_data_dir.h"

#include <cstdlib>

namespace platform {

namespace detail {

std::optional<std::filesystem::path> data_home(const char* xdg_data_home, const char* home) {
    // An unset, empty or relative value falls through to HOME.
    if (xdg_data_home != nullptr && xdg_data_home[0] == '/') return std::filesystem::path(xdg_data_home);
    // HOME=/home/u gives /home/u/.local/share.
    if (home != nullptr && home[0] == '/') return std::filesystem::path(home) / ".local" / "share";
    return std::nullopt;
}

utils::Result<std::filesystem::path> app_data_dir(const char* xdg_data_home, const char* home) {
    if (auto base = data_home(xdg_data_home, home)) return *base / kAppIdentifier;
    return utils::fail("No data folder: neither XDG_DATA_HOME nor HOME is an absolute path");
}

}  // namespace detail

std::optional<std::filesystem::path> data_home() { return detail::data_home(std::getenv("XDG_DATA_HOME"), std::getenv("HOME")); }

utils::Result<std::filesystem::path> app_data_dir() {
    return detail::app_data_dir(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

}  // namespace platform
