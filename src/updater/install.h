#pragma once
// Putting a verified update in place of the running installation and
// starting it. The installation is the self-contained folder that holds
// bin/<program>; the archive holds the new one under the same folder name.
// Staging and backup folders sit beside the installation (same file
// system, so every move is an atomic rename) and the old installation comes
// back when a later step fails.

#include <filesystem>
#include <optional>
#include <string_view>

#include "updater/settings.h"
#include "utils/result.h"

namespace updater {

// The installation folder of a program at <folder>/bin/<program>; none
// when the program is not in a folder named bin.
std::optional<std::filesystem::path> install_folder_of(const std::filesystem::path& executable);

// Whether the system package manager lists the path as one of its files.
bool owned_by_package_manager(const std::filesystem::path& path);

struct InstallContext {
    const RestartApplication& restart_application;
    const UpdaterSettings& settings;
};

// Unpacks bytes (the verified archive; archive only names it in the log)
// beside the installation, swaps the folders and asks the application to
// restart: the new program starts only after this run has ended, so it
// does not hand its start to the ending instance. Fails, with the
// installation as it was, when the application cannot be restarted, the
// installation is managed by the package manager or not writable, the
// archive is refused, holds no folder of the installation's name with its
// program, or a move fails.
utils::Result<void> install_update_v2(const std::filesystem::path& archive, std::string_view bytes,
                                      InstallContext& context);

}  // namespace updater
