/*
 * Publishes the bridge's port and token in a small JSON file and reads them back. A run picks the
 * directory with bridge_file_dir, writes the record there and keeps the returned path; at the end
 * it passes that path and its own token to remove_bridge_file, which reads the file again before
 * deleting it.
 */
#include "bridge/bridge_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "json/value.h"
#include "json/write.h"
#include "paths/paths.h"
#include "utils/file.h"

namespace bridge {

utils::Result<std::filesystem::path> bridge_file_dir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        std::filesystem::path dir = std::filesystem::path(runtime) / "tiloma";
        // mkdir makes one level only, so a runtime directory that does not exist is an error.
        // EEXIST is the normal case once an earlier run has made the directory.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            return utils::fail("Failed to create " + dir.string() + ": " + std::strerror(errno));
        }
        return dir;
    }
    auto root = paths::app_root();
    if (!root) return std::move(root).take_error();
    if (auto made = paths::ensure_dir(*root); !made) return std::move(made).take_error();
    return *root;
}

utils::Result<std::filesystem::path> write_bridge_file(const std::filesystem::path& dir, const BridgeInfo& info) {
    const json::Value record(json::Object{
        {"port", json::Value::unsigned_integer(info.port), {}},
        {"token", json::Value(info.token), {}},
    });
    const std::filesystem::path path = dir / kBridgeFileName;
    if (auto written = utils::replace_file_private(path, json::write_compact(record) + "\n"); !written) {
        return utils::fail("Failed to write " + path.string() + ": " + written.error());
    }
    return path;
}

utils::Result<BridgeInfo> read_bridge_file(const std::filesystem::path& path) {
    auto text = utils::read_file(path);
    if (!text) return utils::fail("Failed to read " + path.string() + ": " + text.error());
    auto value = json::parse(*text);
    if (!value) return utils::fail(path.string() + ": " + value.error());
    BridgeInfo info;
    bool has_port = false;
    bool has_token = false;
    if (value->is_object()) {
        for (const auto& member : value->as_object()) {
            // The range is checked before the cast, which would turn 70000 into 4464. A member of
            // the wrong type or range counts as missing, and unknown members are ignored.
            if (member.key == "port" && member.value.is_unsigned() &&
                member.value.as_unsigned() <= std::numeric_limits<std::uint16_t>::max()) {
                info.port = static_cast<std::uint16_t>(member.value.as_unsigned());
                has_port = true;
            } else if (member.key == "token" && member.value.is_string()) {
                info.token = member.value.as_string();
                has_token = true;
            }
        }
    }
    // Also reached when the JSON is valid but not an object.
    if (!has_port || !has_token) return utils::fail(path.string() + ": expected {\"port\": N, \"token\": \"…\"}");
    return info;
}

void remove_bridge_file(const std::filesystem::path& path, std::string_view token) {
    auto info = read_bridge_file(path);
    // A file that is missing or cannot be parsed is left alone too.
    if (!info || info->token != token) return;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace bridge
