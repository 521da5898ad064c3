#pragma once
// A download source of a model preset or of a settings model entry.
//
// Namespace presets: presets are made from the catalogue and live beside it.

#include <cstdint>
#include <string>

#include "json/codec.h"

namespace presets {

struct DownloadSourceInfo {
    std::string name;  // the hub: "ModelScope", "HuggingFace"
    std::string url;
    bool is_china_accessible = false;
    std::uint8_t priority = 0;  // the downloader tries lower values first

    bool operator==(const DownloadSourceInfo&) const = default;
};

}  // namespace presets

template <>
struct json::Record<presets::DownloadSourceInfo> {
    static constexpr std::string_view expecting = "struct DownloadSourceInfo";
    static constexpr auto fields = std::tuple{
        json::field("name", &presets::DownloadSourceInfo::name),
        json::field("url", &presets::DownloadSourceInfo::url),
        json::field("isChinaAccessible", &presets::DownloadSourceInfo::is_china_accessible),
        json::field("priority", &presets::DownloadSourceInfo::priority),
    };
};
