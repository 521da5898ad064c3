#pragma once
// The float panel's stored place, float-panel-position.json in the user
// data folder: {"x":…,"bottom":…} in physical pixels, written whole.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <tuple>

#include "json/codec.h"
#include "utils/result.h"

namespace float_panel {

struct FloatPanelPosition {
    std::int32_t x = 0;       // left outer edge
    std::int32_t bottom = 0;  // outer top edge plus outer height
    bool operator==(const FloatPanelPosition&) const = default;
};

inline constexpr std::string_view kPositionFileName = "float-panel-position.json";

// The file in paths::user_data_dir (created when missing), or its error.
utils::Result<std::filesystem::path> position_file();

// The stored place; none when the folder, the file or its content cannot
// be read. Logs nothing.
std::optional<FloatPanelPosition> load_float_panel_position();

// Replaces the file with the compact record; a failed or interrupted write
// leaves the previous file as it was. Errors are the system's text.
utils::Result<void> store_float_panel_position(const FloatPanelPosition& position);

}  // namespace float_panel

template <>
struct json::Record<float_panel::FloatPanelPosition> {
    using T = float_panel::FloatPanelPosition;
    static constexpr std::string_view expecting = "struct FloatPanelPosition";
    static constexpr auto fields = std::tuple{
        json::field("x", &T::x),
        json::field("bottom", &T::bottom),
    };
};
