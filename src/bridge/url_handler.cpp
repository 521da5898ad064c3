/*
 * Makes an executable the user's handler for the URL scheme: it builds a desktop entry, writes it
 * to the given folder and has xdg-mime name it the default. The steps run in that order and the
 * first failure ends them.
 */
#include "bridge/url_handler.h"

#include <system_error>

#include "autostart/autostart.h"
#include "platform/app_data_dir.h"
#include "utils/file.h"

namespace bridge {

utils::Result<std::filesystem::path> applications_dir() {
    if (auto base = platform::data_home()) return *base / "applications";
    return utils::fail("No home folder for the URL handler");
}

std::string url_handler_entry(std::string_view exec) {
    std::string entry = "[Desktop Entry]\nType=Application\nName=Tiloma\nNoDisplay=true\nExec=";
    entry += exec;
    // A launcher replaces %u with the one URL being opened.
    entry += " %u\nMimeType=";
    entry += kUrlSchemeMimeType;
    entry += ";\n";
    return entry;
}

utils::Result<std::filesystem::path> register_url_handler(const std::filesystem::path& dir,
                                                          const std::filesystem::path& executable,
                                                          const CommandRunner& run) {
    // Done before the disk is touched, so a refused path leaves no folder or file behind.
    auto exec = autostart::exec_value(executable.native());
    if (!exec) return utils::fail("Cannot name " + executable.string() + " in a desktop entry: " + exec.error());
    std::error_code error;
    // A folder that already exists is no error.
    std::filesystem::create_directories(dir, error);
    if (error) return utils::fail("Failed to create " + dir.string() + ": " + error.message());
    const std::filesystem::path entry = dir / kUrlHandlerFileName;
    if (auto written = utils::replace_file_private(entry, url_handler_entry(*exec)); !written) {
        return utils::fail("Failed to write " + entry.string() + ": " + written.error());
    }
    // Names the entry by file name alone, so it must be written first; if this step fails, the
    // file stays.
    auto status = run("xdg-mime", {"default", std::string(kUrlHandlerFileName), std::string(kUrlSchemeMimeType)});
    if (!status) return utils::fail("Failed to run xdg-mime: " + status.error());
    if (*status != 0) return utils::fail("xdg-mime exited with status " + std::to_string(*status));
    return entry;
}

}  // namespace bridge
