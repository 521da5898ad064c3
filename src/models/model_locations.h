#pragma once
// The downloads' view of model resolution over the real model folders and
// the application's model list cache.
//
// Namespace utils::downloader: the download module's names.

#include <filesystem>
#include <memory>
#include <string_view>

#include "downloads/download.h"
#include "locks/mutex.h"
#include "models/asr_models_cache.h"
#include "utils/result.h"

namespace utils::downloader {

class CachedModelLocations : public ModelLocations {
public:
    explicit CachedModelLocations(std::shared_ptr<locks::Mutex<config::AsrModelsCache>> cache)
        : cache_(std::move(cache)) {}

    // check_model_available_with_cache over the cache.
    bool check_model_available_with_cache(std::string_view model_id, std::string_view backend) override;
    utils::Result<std::filesystem::path> get_model_path_from_preset(std::string_view model_id) override;
    utils::Result<std::filesystem::path> get_llm_model_path(std::string_view model_id) override;
    bool invalidate_asr_models_cache() override;

private:
    std::shared_ptr<locks::Mutex<config::AsrModelsCache>> cache_;
};

}  // namespace utils::downloader
