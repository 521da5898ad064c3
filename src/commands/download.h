#pragma once
// The download commands of the pages: start a download from a list of hub
// sources or from one URL, cancel one, list the running ones. Download
// failures are reported in the result and the "download-error" event; the
// command itself fails only when a present model's path cannot be resolved.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "downloads/download.h"

namespace commands::download {

using utils::downloader::DownloadContext;
using utils::downloader::DownloadResult;
using utils::downloader::DownloadSourceInfo;

// Command arguments as the pages send them (camelCase keys).
struct DownloadWithSourceArgs {
    std::string model_id;
    std::vector<DownloadSourceInfo> sources;
    std::optional<std::string> preferred_source;
    std::optional<bool> prefer_china;
};

struct DownloadFromUrlArgs {
    std::string model_id;
    std::string url;
    std::optional<std::string> backend;
};

struct ModelIdArgs {
    std::string model_id;
};


// Tries the sources (those reachable as prefer_china asks first, then by
// priority) with two attempts each. preferred_source is accepted and not
// used. Blocks for the whole download; run it on a worker thread.
utils::Result<DownloadResult> download_model_with_source(DownloadContext& context, std::string_view model_id,
                                                         std::vector<DownloadSourceInfo> sources,
                                                         const std::optional<std::string>& preferred_source,
                                                         std::optional<bool> prefer_china);

// Fetches one URL with three attempts; backend is only passed to the
// presence test ("tonvera" when absent).
utils::Result<DownloadResult> download_model_from_url(DownloadContext& context, std::string_view model_id,
                                                      std::string_view url, const std::optional<std::string>& backend);

// True when a running download of the id was found and flagged.
bool cancel_model_download(config::DownloadCancelManager& cancels, std::string_view model_id);

std::vector<std::string> get_downloading_model_ids(const config::DownloadCancelManager& cancels);

}  // namespace commands::download

template <>
struct json::Record<commands::download::DownloadWithSourceArgs> {
    using T = commands::download::DownloadWithSourceArgs;
    static constexpr std::string_view expecting = "struct DownloadWithSourceArgs";
    static constexpr auto fields = std::tuple{
        json::field("modelId", &T::model_id),
        json::field("sources", &T::sources),
        json::field("preferredSource", &T::preferred_source),
        json::field("preferChina", &T::prefer_china),
    };
};

template <>
struct json::Record<commands::download::DownloadFromUrlArgs> {
    using T = commands::download::DownloadFromUrlArgs;
    static constexpr std::string_view expecting = "struct DownloadFromUrlArgs";
    static constexpr auto fields = std::tuple{
        json::field("modelId", &T::model_id),
        json::field("url", &T::url),
        json::field("backend", &T::backend),
    };
};

template <>
struct json::Record<commands::download::ModelIdArgs> {
    using T = commands::download::ModelIdArgs;
    static constexpr std::string_view expecting = "struct ModelIdArgs";
    static constexpr auto fields = std::tuple{
        json::field("modelId", &T::model_id),
    };
};
