#pragma once
// The "tiloma" URL scheme: a desktop entry in the user's applications
// folder that opens such URLs with this executable, made the scheme's
// default handler through xdg-mime.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace bridge {

inline constexpr std::string_view kUrlHandlerFileName = "tiloma-url-handler.desktop";
inline constexpr std::string_view kUrlSchemeMimeType = "x-scheme-handler/tiloma";

// $XDG_DATA_HOME/applications (an absolute XDG_DATA_HOME only), else
// $HOME/.local/share/applications; fails when neither is known.
utils::Result<std::filesystem::path> applications_dir();

// The handler's desktop entry for an Exec value of the executable alone.
std::string url_handler_entry(std::string_view exec);

// Runs a program without a shell and gives its exit status.
using CommandRunner = std::function<utils::Result<int>(const std::string&, const std::vector<std::string>&)>;

// Writes the entry for executable into dir and makes it the scheme's
// handler; gives the entry's path.
utils::Result<std::filesystem::path> register_url_handler(const std::filesystem::path& dir,
                                                          const std::filesystem::path& executable,
                                                          const CommandRunner& run);

}  // namespace bridge
