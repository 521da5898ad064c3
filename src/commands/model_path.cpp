/*
 * Thin command layer over the model path lookup and the model list cache held by the services.
 */
#include "commands/model_path.h"

#include <spdlog/spdlog.h>

#include "models/model_path.h"
#include "tonvera/text.h"

namespace commands::model_path {

bool check_model_exists_cmd(config::AppServices& services, std::string_view model_id,
                            std::optional<std::string_view> backend) {
    // The services' cache is passed as a plain pointer, so the services keep ownership.
    return utils::downloader::check_model_available_with_cache(model_id, backend, services.asr_models_cache.get());
}

utils::Result<std::string> get_model_storage_path_cmd(std::string_view model_id,
                                                      std::optional<std::string_view> backend) {
    (void)backend;  // the path does not depend on the back end
    // The lookup's error is passed on unchanged; only a found path is turned into text.
    auto path = utils::downloader::get_model_path_from_preset(model_id);
    if (!path) return std::move(path).take_error();
    return tonvera::text::from_utf8_lossy(path->native());
}

utils::Result<void> invalidate_asr_models_cache(config::AppServices& services) {
    {
        // The block releases the cache lock before the log line is written.
        auto cache = services.asr_models_cache->lock();
        if (!cache) return utils::fail("Failed to lock cache: " + cache.error());
        (*cache)->invalidate();
    }
    spdlog::info("[ASR] Cache invalidated via command");
    return {};
}

}  // namespace commands::model_path
