#pragma once
// Fetching model files over HTTP(S) into the model folders: one retry loop
// that streams a response into a temporary file beside the target, reports
// progress, rejects tiny, short and HTML bodies, unpacks ZIP archives and
// moves the result into place.
//
// Namespace utils::downloader: the download module keeps its original name.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/presets.h"
#include "downloads/cancel.h"
#include "downloads/extract.h"
#include "events/event_sink.h"
#include "json/codec.h"
#include "utils/result.h"

namespace utils::downloader {

// Payload of "download-progress" for a model download.
struct DownloadProgress {
    std::string model_id;
    std::uint64_t downloaded = 0;  // bytes written in the current attempt
    std::uint64_t total = 0;       // the response's Content-Length, 0 when none
    std::uint8_t percentage = 0;
    double speed = 0;  // bytes per second since the temporary file was made
    std::optional<std::string> source;
};

// Result of both download commands.
struct DownloadResult {
    bool success = false;
    std::string model_id;
    std::optional<std::string> path;
    std::optional<std::string> error;
    std::optional<std::string> source;
};

// What a download needs of model resolution, the presets, the catalogue and
// the model list cache.
class ModelLocations {
public:
    virtual ~ModelLocations() = default;

    // Whether the id names one of the built-in local language models
    // (presets::is_llm_model).
    virtual bool is_llm_model(std::string_view model_id);
    // Whether the model is present in the model folders.
    virtual bool check_model_available_with_cache(std::string_view model_id, std::string_view backend) = 0;
    // Where a speech model's file is or would be.
    virtual utils::Result<std::filesystem::path> get_model_path_from_preset(std::string_view model_id) = 0;
    // Where a local language model's file goes.
    virtual utils::Result<std::filesystem::path> get_llm_model_path(std::string_view model_id) = 0;
    // Clears the model list cache's validity flag; false when its lock is
    // poisoned (nothing changed).
    virtual bool invalidate_asr_models_cache() = 0;
    // The exact size the catalogue gives for the file this URL fetches for
    // the model, when the catalogue knows it (catalogue_file_size).
    virtual std::optional<std::uint64_t> expected_size(std::string_view model_id, std::string_view url);
};

struct DownloadSettings {
    std::chrono::milliseconds connect_timeout{10'000};
    // Longest wait for the response head and then for each piece of the
    // body (checked about once a second).
    std::chrono::milliseconds read_timeout{300'000};
    // The wait after a failed attempt is this times the attempt's number.
    std::chrono::milliseconds retry_delay{2'000};
    ExtractLimits extract_limits;
};

// The application pieces a download works with; all must outlive it.
struct DownloadContext {
    events::EventSink& events;
    ModelLocations& models;
    config::DownloadCancelManager& cancels;
    DownloadSettings settings;
};

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

// A model id or file name that names one entry inside a folder: not empty,
// not "." or "..", no "/", "\" or NUL.
bool is_plain_name(std::string_view name);

// Sources whose isChinaAccessible equals prefer_china first, then the rest,
// each group by ascending priority, equal priorities in input order.
std::vector<DownloadSourceInfo> order_sources(std::vector<DownloadSourceInfo> sources, bool prefer_china);

// The size_bytes of the catalogue file named by the URL's last path step,
// among the files of the catalogue model of the id (or of its base id).
std::optional<std::uint64_t> catalogue_file_size(std::string_view model_id, std::string_view url);

// Whole percent of total written, capped at 255; 0 when total is 0.
std::uint8_t progress_percentage(std::uint64_t written, std::uint64_t total);

// Whether a progress event is sent: at least 5 above the last one sent, or
// exactly 100.
bool progress_due(std::uint8_t percentage, std::uint8_t last_emitted);

// The target with its last extension replaced by "tmp".
std::filesystem::path temp_path(const std::filesystem::path& target);

// Where a model's download goes: the language-model folder for a local
// language-model id, otherwise the speech model's resolved path.
utils::Result<std::filesystem::path> target_path(ModelLocations& models, std::string_view model_id);

// Removes what an interrupted earlier download of the model left beside its
// target: the temporary file and the unpacking folder. Not to be called
// while that model is downloading.
void remove_stale_download_files(ModelLocations& models, std::string_view model_id);

// Up to max_attempts attempts, waiting retry_delay × n after failed attempt
// n. Gives the final path (the model file, also when it came in a ZIP
// archive), or the error: a cancellation at once ("Download cancelled by
// user: <id>"), else "Failed to download model <id> after <n> attempts:
// <last error>". A failed or cancelled download removes its temporary files.
utils::Result<std::filesystem::path> download_with_retry(DownloadContext& context, std::string_view model_id,
                                                         std::string_view url,
                                                         const std::optional<std::string>& source,
                                                         std::uint32_t max_attempts, const config::CancelFlag& cancel);

}  // namespace utils::downloader

template <>
struct json::Record<utils::downloader::DownloadProgress> {
    using T = utils::downloader::DownloadProgress;
    static constexpr std::string_view expecting = "struct DownloadProgress";
    static constexpr auto fields = std::tuple{
        json::field("modelId", &T::model_id),
        json::field("downloaded", &T::downloaded),
        json::field("total", &T::total),
        json::field("percentage", &T::percentage),
        json::field("speed", &T::speed),
        json::field("source", &T::source),
    };
};

template <>
struct json::Record<utils::downloader::DownloadResult> {
    using T = utils::downloader::DownloadResult;
    static constexpr std::string_view expecting = "struct DownloadResult";
    static constexpr auto fields = std::tuple{
        json::field("success", &T::success),
        json::field("modelId", &T::model_id),
        json::field("path", &T::path),
        json::field("error", &T::error),
        json::field("source", &T::source),
    };
};
