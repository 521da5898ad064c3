#pragma once
// The shared services the settings commands work on.
//
// Lock order: the model manager's lock may be held while the settings lock
// is taken, never the reverse.
//
// Namespace config: callers know it as config::AppServices.

#include <functional>
#include <memory>
#include <optional>

#include "config/app_config.h"
#include "downloads/cancel.h"
#include "locks/mutex.h"
#include "models/asr_models_cache.h"
#include "models/model_manager.h"
#include "utils/result.h"

namespace config {

// The model manager's slot and its lock; empty before start-up creates the
// manager and after the shutdown clean-up takes it out.
using ModelManagerSlot = locks::Mutex<std::optional<model_manager::ModelManager>>;

struct AppServices {
    std::shared_ptr<ModelManagerSlot> model_manager = std::make_shared<ModelManagerSlot>();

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
