/*
 * Answers the download code's questions about model paths by passing them to the free functions of
 * the same names; only the availability check hands over the cache.
 */
#include "models/model_locations.h"

#include "models/model_path.h"

namespace utils::downloader {

bool CachedModelLocations::check_model_available_with_cache(std::string_view model_id, std::string_view backend) {
    return utils::downloader::check_model_available_with_cache(model_id, backend, cache_.get());
}

utils::Result<std::filesystem::path> CachedModelLocations::get_model_path_from_preset(std::string_view model_id) {
    return utils::downloader::get_model_path_from_preset(model_id);
}

utils::Result<std::filesystem::path> CachedModelLocations::get_llm_model_path(std::string_view model_id) {
    return utils::downloader::get_llm_model_path(model_id);
}

bool CachedModelLocations::invalidate_asr_models_cache() {
    auto cache = cache_->lock();
    // Without the lock the flag stays as it was, and false tells the caller so.
    if (!cache) return false;
    (*cache)->invalidate();
    return true;
}

}  // namespace utils::downloader
