/*
 * Writes the settings to disk and then makes them the process's shared settings. save_config first
 * fills in what the incoming settings lack from the shared copy, then hands over to
 * save_config_internal, which can also be called directly with complete settings. The order there
 * is file, shared copy, model clean-up, and a failure stops the steps after it.
 */
#include "services/config_save.h"

#include <spdlog/spdlog.h>

#include "config/settings.h"
#include "utils/file.h"

namespace config {

utils::Result<void> save_config(AppConfig incoming, AppServices& services) {
    spdlog::info("[save_config] Called with config");
    spdlog::info("[save_config] Scenes: {}", json::to_compact(incoming.scenes));
    std::vector<std::string> memory_dirs;
    std::optional<bool> memory_scene_added;
    std::optional<std::string> memory_log_level;
    {
        // The lock covers only these copies. It is released before save_config_internal, which
        // takes the same lock itself.
        auto settings = services.settings->lock("config");
        if (!settings) return std::move(settings).take_error();
        memory_dirs = (*settings)->custom_asr_model_dirs;
        memory_scene_added = (*settings)->optimize_prompt_scene_added;
        memory_log_level = (*settings)->log_level;
    }
    // An empty list counts as not sent: with one folder in memory and [] incoming, the folder is
    // kept. A list with entries replaces the one in memory.
    if (incoming.custom_asr_model_dirs.empty() && !memory_dirs.empty()) {
        spdlog::info("[save_config] 保留内存中的 custom_asr_model_dirs: {}", json::to_compact(memory_dirs));
        incoming.custom_asr_model_dirs = std::move(memory_dirs);
    }
    // The pages drop keys they do not know; the migration marker stays.
    if (!incoming.optimize_prompt_scene_added) incoming.optimize_prompt_scene_added = memory_scene_added;
    // The pages never send logLevel; set_log_level keeps it in the shared copy.
    if (!incoming.log_level) incoming.log_level = std::move(memory_log_level);
    return save_config_internal(std::move(incoming), services);
}

utils::Result<void> save_config_internal(AppConfig config, AppServices& services) {
    spdlog::info("[save_config_internal] Saving config");
    spdlog::info("[save_config_internal] ⏱️ ASR idle timeout: {} seconds ({} minutes)",
                 config.asr_idle_timeout_seconds, config.asr_idle_timeout_seconds / 60);
    auto file = config_path();
    if (!file) return std::move(file).take_error();
    spdlog::info("[save_config_internal] Config path: {}", file->string());
    // Set before serialising, so that the file and the shared copy carry the same version.
    if (config.config_version != kConfigVersion) {
        config.config_version = kConfigVersion;
        spdlog::info("[save_config_internal] Updated config version to {}", kConfigVersion);
    }
    const std::string text = json::to_pretty(config);
    spdlog::info("[save_config_internal] Serialized config length: {} bytes", text.size());
    {
        // Held across the write so that saves reach the file in the order
        // they replace the shared copy.
        auto settings = services.settings->lock("config");
        if (!settings) return std::move(settings).take_error();
        // A failed write returns before the shared copy is replaced, so memory keeps the earlier
        // settings and RESET_NOT_WRITTEN keeps its value.
        if (auto written = utils::replace_file_private(*file, text); !written) {
            return utils::fail("Failed to write config file: " + written.error());
        }
        spdlog::info("[save_config_internal] File written successfully");
        RESET_NOT_WRITTEN = false;
        // Copied for the log line below, because config is moved from in between.
        const std::uint64_t idle_timeout = config.asr_idle_timeout_seconds;
        **settings = std::move(config);
        spdlog::info("[save_config_internal] ✅ Memory config updated, asr_idle_timeout_seconds = {}", idle_timeout);
    }
    // Runs after the settings lock is released: the clean-up takes the model manager's lock, which
    // must not be requested while the settings lock is held.
    if (services.cleanup_unused_models) {
        auto cleaned = services.cleanup_unused_models();
        // An error here reaches the caller although the new settings are already in the file and
        // in memory; nothing is rolled back.
        if (!cleaned) return std::move(cleaned).take_error();
        if (*cleaned) spdlog::info("[save_config_internal] 已清理未使用的模型");
    }
    return {};
}

}  // namespace config
