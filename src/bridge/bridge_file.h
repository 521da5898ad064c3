#pragma once
// bridge.json: where a local tool or browser finds the loopback bridge,
// {"port": N, "token": "<token>"}, readable by its owner only.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace bridge {

inline constexpr std::string_view kBridgeFileName = "bridge.json";

struct BridgeInfo {
    std::uint16_t port = 0;
    std::string token;
};

// $XDG_RUNTIME_DIR/tiloma (created 0700 when missing) when that variable
// holds an absolute path, else the app root (created when missing).
utils::Result<std::filesystem::path> bridge_file_dir();

// Writes dir/bridge.json with mode 0600, replacing any file there; gives its
// path.
utils::Result<std::filesystem::path> write_bridge_file(const std::filesystem::path& dir, const BridgeInfo& info);

// The port and token in a bridge.json; fails with a text naming what is
// wrong with it.
utils::Result<BridgeInfo> read_bridge_file(const std::filesystem::path& path);

// Removes path when it still holds token, so that a file another run has
// written since is left alone.
void remove_bridge_file(const std::filesystem::path& path, std::string_view token);

}  // namespace bridge
