/*
 * Works out the position file's path afresh on each call, then reads or replaces the record there.
 * Loading turns every failure into none, while storing hands the error to its caller.
 */
#include "float_panel/position.h"

#include <system_error>

#include "paths/paths.h"
#include "utils/file.h"

namespace float_panel {

utils::Result<std::filesystem::path> position_file() {
    auto folder = paths::user_data_dir();
    if (!folder) return std::move(folder).take_error();
    // replace_filename swaps the last component only, so the result is the folder joined with
    // kPositionFileName.
    return (*folder / "config.json").replace_filename(kPositionFileName);
}

std::optional<FloatPanelPosition> load_float_panel_position() {
    auto file = position_file();
    if (!file) return std::nullopt;
    auto text = utils::read_file(*file);
    if (!text) return std::nullopt;
    auto position = json::from_text<FloatPanelPosition>(*text);
    if (!position) return std::nullopt;
    return *position;
}

utils::Result<void> store_float_panel_position(const FloatPanelPosition& position) {
    auto file = position_file();
    if (!file) return std::move(file).take_error();
    std::error_code error;
    // Reports through error instead of throwing; a folder that already exists is no error.
    std::filesystem::create_directories(file->parent_path(), error);
    if (error) return utils::fail(error.message());
    return utils::replace_file_private(*file, json::to_compact(position));
}

}  // namespace float_panel
