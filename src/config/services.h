#pragma once
// The shared services the settings commands work on.
//
// Lock order: the model manager's lock may be held while the settings lock
// is taken, never the reverse.

#include <functional>
#include <memory>

#include "config/app_config.h"
#include "config/asr_models_cache.h"
#include "config/download_cancel.h"
#include "locks/mutex.h"
#include "utils/result.h"

namespace config {

struct AppServices {
    // The process's settings; the model manager holds the same handle.
    std::shared_ptr<locks::Mutex<AppConfig>> settings = std::make_shared<locks::Mutex<AppConfig>>();

    // Unloads every loaded model except the global speech model, under the
    // model manager's lock. Gives false when there is no model manager,
    // fails with "Failed to lock model manager: …". Empty until the model
    // manager is set up; it is called without the settings lock held.
    std::function<utils::Result<bool>()> cleanup_unused_models;

    // The model list's cached folder scan.
    std::shared_ptr<locks::Mutex<AsrModelsCache>> asr_models_cache = std::make_shared<locks::Mutex<AsrModelsCache>>();

    // The running model downloads and their cancel flags.
    std::shared_ptr<DownloadCancelManager> download_cancels = std::make_shared<DownloadCancelManager>();
};

}  // namespace config
