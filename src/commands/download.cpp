/*
 * Runs model downloads and reports how they ended. Both download commands take the same path:
 * refuse a bad id, answer at once when the model is on disk, register the download, fetch with
 * retries, unregister and build the result. They block meanwhile, so a cancel has to come from
 * another thread, through the manager that handed out the flag. From start_download on, every way
 * out has to pass finish_download, or the id would stay listed as running.
 */
#include "commands/download.h"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "json/write.h"
#include "tonvera/text.h"

namespace fs = std::filesystem;

namespace commands::download {

namespace {

constexpr std::string_view kDefaultBackend = "tonvera";

std::string path_text(const fs::path& path) { return tonvera::text::from_utf8_lossy(path.native()); }

DownloadResult succeeded(std::string_view model_id, const fs::path& path, std::optional<std::string> source) {
    return {.success = true, .model_id = std::string(model_id), .path = path_text(path), .error = std::nullopt,
            .source = std::move(source)};
}

DownloadResult failed(std::string_view model_id, std::string error, std::optional<std::string> source) {
    return {.success = false, .model_id = std::string(model_id), .path = std::nullopt, .error = std::move(error),
            .source = std::move(source)};
}

// A failed emit is ignored, as the same error also reaches the caller in the result.
void emit_error(DownloadContext& context, std::string_view model_id, std::string_view error) {
    (void)context.events.emit("download-error", json::Object{{"error", std::string(error), {}},
                                                             {"modelId", std::string(model_id), {}}});
}

// Ids become file names in the model folders, so one that is not a plain
// name is refused before anything is resolved or written.
std::optional<DownloadResult> refuse_unsafe_id(DownloadContext& context, std::string_view model_id,
                                               std::optional<std::string> source) {
    // None means go on; a value is the finished answer, which the caller returns as it is.
    if (utils::downloader::is_plain_name(model_id)) return std::nullopt;
    const std::string error = fmt::format("Invalid model id: {}", model_id);
    spdlog::error("[Download] {}", error);
    emit_error(context, model_id, error);
    return failed(model_id, error, std::move(source));
}

// Cancellation is known only by this text in the error. Were the downloader's wording to change, a
// cancel would count as a failed source and the next one would be tried.
bool is_cancellation(std::string_view error) { return error.find("cancelled by user") != std::string_view::npos; }

// The path of a model reported present, once it is seen on disk; none when
// the report was stale (a cached list, a file removed since), so the model
// is downloaded. The resolver's error is the command's error.
utils::Result<std::optional<fs::path>> present_path(DownloadContext& context, std::string_view model_id,
                                                    std::string_view backend) {
    if (!context.models.check_model_available_with_cache(model_id, backend)) return std::optional<fs::path>();
    auto path = utils::downloader::target_path(context.models, model_id);
    if (!path) return std::move(path).take_error();
    std::error_code error;
    // The error_code overload doesn't throw; a path that can't be examined counts as absent and is
    // downloaded.
    if (fs::exists(*path, error)) return std::optional<fs::path>(std::move(*path));
    spdlog::warn("[Download] Model {} was reported present but {} is not there; downloading it", model_id,
                 path_text(*path));
    (void)context.models.invalidate_asr_models_cache();
    return std::optional<fs::path>();
}

// Registers the download; leftovers of an earlier run of the same model are
// removed first unless that model is downloading now.
config::CancelFlag start_download(DownloadContext& context, std::string_view model_id) {
    const std::vector<std::string> running = context.cancels.get_downloading_models();
    if (std::find(running.begin(), running.end(), model_id) == running.end()) {
        utils::downloader::remove_stale_download_files(context.models, model_id);
    }
    return context.cancels.register_download(model_id);
}

}  // namespace

utils::Result<DownloadResult> download_model_with_source(DownloadContext& context, std::string_view model_id,
                                                         std::vector<DownloadSourceInfo> sources,
                                                         const std::optional<std::string>& /*preferred_source*/,
                                                         std::optional<bool> prefer_china) {
    spdlog::info("Starting download for model {} with {} sources, prefer_china: {}", model_id, sources.size(),
                 prefer_china ? fmt::format("{}", *prefer_china) : std::string("none"));
    if (auto refused = refuse_unsafe_id(context, model_id, std::nullopt)) return *refused;
    const bool is_llm = context.models.is_llm_model(model_id);
    spdlog::info("[DEBUG] is_llm_model('{}') = {}", model_id, is_llm);

    auto present = present_path(context, model_id, kDefaultBackend);
    if (!present) return std::move(present).take_error();
    if (*present) {
        spdlog::info("[DEBUG] is_llm_model('{}') = {}, backend = '{}'", model_id, is_llm, kDefaultBackend);
        // An LLM model leaves the ASR cache alone; for the others it is dropped even though
        // nothing was downloaded, so a list made before the file arrived isn't kept.
        if (!is_llm && context.models.invalidate_asr_models_cache()) {
            spdlog::info("[ASR] Cache invalidated for existing model: {}", model_id);
        }
        return succeeded(model_id, **present, std::nullopt);
    }

    const config::CancelFlag cancel = start_download(context, model_id);
    const bool prefer_china_flag = prefer_china.value_or(false);
    // Has to be logged before the loop, which moves sources away.
    spdlog::info("Selecting source with prefer_china_flag: {}, sources: {}", prefer_china_flag,
                 json::write_compact(json::to_value(sources)));
    std::string last_error;
    bool was_cancelled = false;
    for (const DownloadSourceInfo& source : utils::downloader::order_sources(std::move(sources), prefer_china_flag)) {
        // Tested before each source, so a cancel that lands between two of them starts no further
        // request.
        if (cancel->load(std::memory_order_acquire)) {
            was_cancelled = true;
            break;
        }
        spdlog::info("Trying source '{}' for model {}: {}", source.name, model_id, source.url);
        // At most two attempts a source, so three sources can mean six attempts before the
        // download is given up.
        auto path = utils::downloader::download_with_retry(context, model_id, source.url, source.name, 2, cancel);
        if (path) {
            spdlog::info("Download successful from source '{}' for model {}", source.name, model_id);
            // Unregistered before the caller hears of success, so the id is no longer listed as
            // running by then.
            context.cancels.finish_download(model_id);
            if (!is_llm && context.models.invalidate_asr_models_cache()) {
                spdlog::info("[ASR] Cache invalidated for downloaded model: {}", model_id);
            }
            return succeeded(model_id, *path, source.name);
        }
        // Each failure replaces the one before, so the caller sees the last source's error; with
        // no sources the loop never runs and the error text is empty.
        last_error = path.error();
        // A cancel ends the whole download; it must not fall through to the next source.
        if (is_cancellation(last_error)) {
            was_cancelled = true;
            break;
        }
        spdlog::warn("Source '{}' failed for model {}: {}", source.name, model_id, last_error);
    }
    context.cancels.finish_download(model_id);
    // No download-error event is sent here: a cancel is reported in the result under one fixed
    // text, whichever way it was noticed.
    if (was_cancelled) {
        spdlog::info("Download cancelled for model {}", model_id);
        return failed(model_id, "Download cancelled by user", std::nullopt);
    }
    spdlog::error("All sources failed for model {}: {}", model_id, last_error);
    // Sent once, after the last source, not for each one that fails.
    emit_error(context, model_id, last_error);
    return failed(model_id, last_error, std::nullopt);
}

// The result's source tells how the model was got: "local" when it was there already, else
// "direct", also for a refusal or a failure.
utils::Result<DownloadResult> download_model_from_url(DownloadContext& context, std::string_view model_id,
                                                      std::string_view url, const std::optional<std::string>& backend) {
    spdlog::info("Starting direct download for model {} from {}", model_id, url);
    if (auto refused = refuse_unsafe_id(context, model_id, "direct")) return *refused;
    const std::string backend_name = backend.value_or(std::string(kDefaultBackend));
    auto present = present_path(context, model_id, backend_name);
    if (!present) return std::move(present).take_error();
    if (*present) return succeeded(model_id, **present, "local");

    const config::CancelFlag cancel = start_download(context, model_id);
    auto path = utils::downloader::download_with_retry(context, model_id, url, std::nullopt, 3, cancel);
    // Called before the outcome is looked at, so success, cancel and failure all unregister.
    context.cancels.finish_download(model_id);
    if (path) return succeeded(model_id, *path, "direct");
    // A cancel gets an event of its own, with downloaded fixed at 0 whatever had arrived; the
    // result is still a failure carrying the cancel text.
    if (is_cancellation(path.error())) {
        (void)context.events.emit("download-cancelled", json::Object{{"downloaded", json::Value::unsigned_integer(0), {}},
                                                                     {"modelId", std::string(model_id), {}}});
    } else {
        emit_error(context, model_id, path.error());
    }
    return failed(model_id, path.error(), "direct");
}

// Raises the flag and does not wait: the id can stay in the running list until the download
// notices and finish_download is called.
bool cancel_model_download(config::DownloadCancelManager& cancels, std::string_view model_id) {
    spdlog::info("[CancelDownload] Request to cancel download for model: {}", model_id);
    return cancels.cancel_download(model_id);
}

std::vector<std::string> get_downloading_model_ids(const config::DownloadCancelManager& cancels) {
    return cancels.get_downloading_models();
}

}  // namespace commands::download
