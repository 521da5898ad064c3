#pragma once
// Downloading an offered update with progress events and a cancel flag,
// checking its signature and installing it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "events/event_sink.h"
#include "json/codec.h"
#include "updater/settings.h"
#include "utils/result.h"

namespace updater {

// Payload of "download-progress" for an update download.
struct DownloadProgress {
    std::uint64_t downloaded = 0;
    std::uint64_t total_size = 0;  // the declared length, 0 when none
    std::uint32_t progress = 0;    // whole percent; 0 when total_size is 0
};

// Set by cancel_download_v2, cleared when a download starts, read at every
// piece of the body.
extern std::atomic<bool> DOWNLOAD_CANCELLED;

// downloaded ÷ total × 100 truncated; 0 when total is 0.
std::uint32_t progress_percent(std::uint64_t downloaded, std::uint64_t total);

// The URL's last segment (after its last "/", query included); "update.bin"
// when that is empty, "." or "..".
std::string download_file_name(std::string_view url);

struct UpdateContext {
    events::EventSink& events;
    const RestartApplication& restart_application;
    const UpdaterSettings& settings;
};

// Downloads url into a fresh owner-only folder in the system temporary
// folder, reads it back, checks signature against the configured key and
// installs those same bytes; an archive over settings.max_download_bytes is
// refused while it arrives. The folder is removed at the end, whatever the
// outcome. Success means the application has been asked to restart.
utils::Result<void> download_and_install_update(std::string_view url, std::string_view signature,
                                                UpdateContext& context);

// Sets the cancel flag.
void cancel_download();

}  // namespace updater

template <>
struct json::Record<updater::DownloadProgress> {
    using T = updater::DownloadProgress;
    static constexpr std::string_view expecting = "struct DownloadProgress";
    static constexpr auto fields = std::tuple{
        json::field("downloaded", &T::downloaded),
        json::field("totalSize", &T::total_size),
        json::field("progress", &T::progress),
    };
};
