#pragma once
// The model file commands: presence, storage path and the model list
// cache's validity flag.

#include <optional>
#include <string>
#include <string_view>

#include "services/app_services.h"
#include "utils/result.h"

namespace commands::model_path {

// The check_model_exists_cmd command: check_model_available_with_cache over
// the services' model list cache.
bool check_model_exists_cmd(config::AppServices& services, std::string_view model_id,
                            std::optional<std::string_view> backend);

// The get_model_storage_path_cmd command: get_model_path_from_preset as text
// (invalid UTF-8 replaced); the back end changes nothing.
utils::Result<std::string> get_model_storage_path_cmd(std::string_view model_id,
                                                      std::optional<std::string_view> backend);

// The invalidate_asr_models_cache command: clears the cache's validity flag.
// Fails with "Failed to lock cache: …".
utils::Result<void> invalidate_asr_models_cache(config::AppServices& services);

}  // namespace commands::model_path
