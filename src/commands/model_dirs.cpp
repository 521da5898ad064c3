/*
 * Edits the list of extra speech-model folders kept in the settings and opens a model's folder in
 * the desktop's file manager. Adding and removing take the same path: hold folder_changes, copy
 * the settings, change the copy and hand it to save, which stores it and then drops the cached
 * model list. Reading the list needs only the settings lock.
 */
#include "commands/model_dirs.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/settings.h"
#include "paths/paths.h"
#include "services/config_save.h"
#include "tonvera/text.h"

namespace fs = std::filesystem;

namespace commands::model_dirs {

namespace {

// Serialises this module's read-change-save steps so two folder changes
// made at the same time both reach config.json.
std::mutex folder_changes;

// The settings lock is held only while the copy is made, so callers edit a private copy that
// nobody else sees until it is saved. Callers that change it hold folder_changes, or another
// change could slip in between copy and save.
utils::Result<config::AppConfig> settings_copy(config::AppServices& services) {
    auto settings = services.settings->lock("config");
    if (!settings) return std::move(settings).take_error();
    return config::AppConfig(**settings);
}

// Saves the changed copy; the model list is scanned again afterwards.
utils::Result<bool> save(ModelFolderContext& context, config::AppConfig changed) {
    // The cache is invalidated only after a successful save; on failure the error goes back and
    // the model list stays as it was.
    if (auto saved = config::save_config_internal(std::move(changed), context.services); !saved) {
        return std::move(saved).take_error();
    }
    spdlog::info("[CustomDirs] Configuration saved successfully");
    context.models.invalidate_asr_models_cache();
    return true;
}

}  // namespace

utils::Result<bool> add_custom_asr_model_dir(ModelFolderContext& context, const std::string& path) {
    spdlog::info("[CustomDirs] Adding custom ASR model directory: {}", path);
    std::error_code error;
    // The error_code form reports failure without throwing. Links are followed, so a link to a
    // folder passes the folder check below. A failed query, such as one denied by permissions, is
    // answered like a missing path.
    const fs::file_status status = fs::status(path, error);
    if (error || !fs::exists(status)) {
        spdlog::error("[CustomDirs] Path does not exist: {}", path);
        return utils::fail(fmt::format("路径不存在: {}", path));
    }
    if (!fs::is_directory(status)) {
        spdlog::error("[CustomDirs] Path is not a directory: {}", path);
        return utils::fail(fmt::format("路径不是文件夹: {}", path));
    }
    // Taken before the copy and held through the save. Without it, two additions could start from
    // the same list, and the later save would drop the folder added by the earlier one.
    std::lock_guard serial(folder_changes);
    auto settings = settings_copy(context.services);
    if (!settings) return std::move(settings).take_error();
    auto& dirs = settings->custom_asr_model_dirs;
    // The comparison is by exact text, so "/models" and "/models/" count as two different entries.
    if (std::find(dirs.begin(), dirs.end(), path) != dirs.end()) {
        spdlog::info("[CustomDirs] Directory already in list: {}", path);
        return true;
    }
    dirs.push_back(path);
    spdlog::info("[CustomDirs] Added directory: {}", path);
    return save(context, std::move(*settings));
}

utils::Result<bool> remove_custom_asr_model_dir(ModelFolderContext& context, const std::string& path) {
    spdlog::info("[CustomDirs] Removing custom ASR model directory: {}", path);
    std::lock_guard serial(folder_changes);
    auto settings = settings_copy(context.services);
    if (!settings) return std::move(settings).take_error();
    // std::erase returns how many entries it removed: with a, b, a in the list, removing a leaves
    // b and returns 2. Zero means nothing changed, so the save and the new scan are skipped.
    if (std::erase(settings->custom_asr_model_dirs, path) == 0) {
        spdlog::info("[CustomDirs] Directory not found in list: {}", path);
        return false;
    }
    spdlog::info("[CustomDirs] Removed directory: {}", path);
    return save(context, std::move(*settings));
}

utils::Result<std::vector<std::string>> get_custom_asr_model_dirs(ModelFolderContext& context) {
    auto settings = context.services.settings->lock("config");
    if (!settings) return std::move(settings).take_error();
    // Copied while the lock is still held, so the result stays valid after the guard is gone.
    std::vector<std::string> dirs = (*settings)->custom_asr_model_dirs;
    spdlog::info("[CustomDirs] Retrieved {} custom ASR model directories", dirs.size());
    return dirs;
}

utils::Result<void> open_model_folder(ModelFolderContext& context, std::string_view model_id) {
    auto model_path = context.models.get_model_path_from_preset(model_id);
    if (!model_path) return std::move(model_path).take_error();
    // The file manager cannot select an item, so the folder holding the
    // model is opened.
    fs::path folder;
    std::error_code error;
    // A failed check counts as not on disk and leads to the models folder instead of an error.
    if (fs::exists(*model_path, error)) {
        folder = model_path->parent_path();
    } else {
        auto models = paths::models_dir();
        if (!models) return std::move(models).take_error();
        folder = std::move(*models);
    }
    const std::string folder_text = tonvera::text::from_utf8_lossy(folder.native());
    // Only a failure to start the opener is reported; what it does afterwards does not reach the
    // caller.
    if (auto started = context.runner.spawn(std::string(process::kFolderOpener), {folder_text}); !started) {
        return utils::fail(fmt::format("Failed to open folder: {}", started.error()));
    }
    return {};
}

}  // namespace commands::model_dirs
