#include "commands/model.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <spdlog/spdlog.h>

#include "catalog/asr.h"
#include "models/asr_scanner.h"
#include "paths/paths.h"
#include "tonvera/text.h"
#include "utils/quant.h"

namespace commands::model {

namespace fs = std::filesystem;
using presets::ModelPreset;

namespace {

std::string show(std::optional<bool> flag) { return flag ? (*flag ? "true" : "false") : "unset"; }

bool stat_path(const fs::path& path, struct stat& info) { return ::stat(path.c_str(), &info) == 0; }

// Bytes on disk: a file's size, or the sizes of the entries directly inside
// a folder (a sub-folder counts as its own entry's size). Absent when it
// cannot be read.
std::optional<std::uint64_t> size_on_disk(const fs::path& path, const struct stat& info) {
    if (!S_ISDIR(info.st_mode)) return static_cast<std::uint64_t>(info.st_size);
    std::error_code error;
    fs::directory_iterator entries(path, error);
    if (error) return std::nullopt;
    std::uint64_t total = 0;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) break;
        struct stat entry{};
        if (::lstat(entries->path().c_str(), &entry) == 0) total += static_cast<std::uint64_t>(entry.st_size);
    }
    return total;
}

std::vector<catalog::QuantVariant> variants_of(std::string_view id) {
    const catalog::CatalogModel* model = catalog::find_model(id);
    if (model == nullptr) return {};
    return model->get_quant_variants();
}

AsrModelWithStatus scanned_entry(const ModelPreset& preset, const fs::path& models) {
    AsrModelWithStatus entry{.preset = preset};
    struct stat info{};
    std::optional<fs::path> found;
    if (preset.path) {
        if (stat_path(*preset.path, info)) {
            found = *preset.path;
            entry.path = *preset.path;
        }
    } else {
        fs::path candidate = models / (preset.id + ".gguf");
        if (preset.backend && !stat_path(candidate, info)) candidate = models / (preset.id + ".bin");
        if (stat_path(candidate, info)) {
            found = candidate;
            entry.path = tonvera::text::from_utf8_lossy(candidate.native());
        }
    }
    entry.downloaded = found.has_value();
    if (found) {
        if (const auto bytes = size_on_disk(*found, info)) entry.size_mb = *bytes >> 20;
    }
    entry.quant_variants = variants_of(preset.id);
    entry.downloaded_quants = preset.downloaded_quants;
    entry.active_quant = preset.active_quant;
    return entry;
}

}  // namespace

std::vector<AsrModelWithStatus> build_model_list_from_presets(const std::vector<ModelPreset>& scanned) {
    const std::vector<ModelPreset> catalogue = presets::asr::get_asr_presets();
    auto models = paths::models_dir();
    if (!models) {
        spdlog::error("[ASR] Failed to get model storage dir");
        return {};
    }
    std::vector<AsrModelWithStatus> list;
    for (const ModelPreset& preset : scanned) list.push_back(scanned_entry(preset, *models));

    for (const ModelPreset& preset : catalogue) {
        const std::string base_id = utils::get_base_model_id(preset.id);
        const bool base_downloaded = std::any_of(list.begin(), list.end(), [&](const AsrModelWithStatus& entry) {
            return entry.downloaded && utils::get_base_model_id(entry.preset.id) == base_id;
        });
        if (base_downloaded) {
            spdlog::debug("[ASR] Skipping undownloaded preset '{}' (base_id='{}') - already downloaded", preset.id,
                          base_id);
            continue;
        }
        const bool listed = std::any_of(list.begin(), list.end(),
                                        [&](const AsrModelWithStatus& entry) { return entry.preset.id == preset.id; });
        if (listed) continue;
        list.push_back({.preset = preset, .quant_variants = variants_of(preset.id)});
    }
    const auto downloaded = static_cast<std::size_t>(
        std::count_if(list.begin(), list.end(), [](const AsrModelWithStatus& entry) { return entry.downloaded; }));
    spdlog::info("[ASR] Total {} models ({} downloaded, {} presets)", list.size(), downloaded,
                 list.size() - downloaded);
    return list;
}

utils::Result<std::vector<AsrModelWithStatus>> get_asr_model_list(config::AppServices& services) {
    spdlog::info("[ASR] Getting ASR model list");
    {
        auto cache = services.asr_models_cache->lock("ASR models cache");
        if (!cache) return std::move(cache).take_error();
        if ((*cache)->is_valid()) {
            spdlog::info("[ASR] Using cached model list ({} models)", (*cache)->models.size());
            return build_model_list_from_presets((*cache)->models);
        }
    }
    spdlog::info("[ASR] Cache invalid, scanning models...");
    std::vector<ModelPreset> scanned = presets::asr_scanner::scan_available_asr_models();
    spdlog::info("[ASR] Found {} available models in directory", scanned.size());
    {
        auto cache = services.asr_models_cache->lock("ASR models cache");
        if (!cache) return std::move(cache).take_error();
        (*cache)->update(scanned);
        spdlog::info("[ASR] Cache updated with {} models", scanned.size());
    }
    return build_model_list_from_presets(scanned);
}

std::vector<ModelPreset> scan_asr_models() {
    spdlog::info("Scanning ASR models from storage directory");
    std::vector<ModelPreset> scanned = presets::asr_scanner::scan_available_asr_models();
    spdlog::info("Found {} ASR models", scanned.size());
    return scanned;
}

void invalidate_asr_models_cache(config::AppServices& services) {
    auto cache = services.asr_models_cache->lock();
    if (!cache) return;
    (*cache)->invalidate();
    spdlog::info("[ASR] Cache invalidated");
}

void update_asr_model_capabilities(config::AppServices& services, std::string_view model_id,
                                   std::optional<bool> supports_streaming, std::optional<bool> supports_translation,
                                   std::optional<bool> supports_auto_detect,
                                   const std::optional<std::vector<std::string>>& languages) {
    auto cache = services.asr_models_cache->lock();
    if (!cache) {
        spdlog::error("[ASR] Failed to lock cache: {}", cache.error());
        return;
    }
    std::vector<ModelPreset>& models = (*cache)->models;
    auto found = std::find_if(models.begin(), models.end(), [&](const ModelPreset& p) { return p.id == model_id; });
    if (found == models.end()) {
        spdlog::info("[ASR] Model {} not found in cache, skipping capability update", model_id);
        return;
    }
    if (supports_streaming) found->supports_streaming = supports_streaming;
    if (supports_translation) found->supports_translation = supports_translation;
    if (supports_auto_detect) found->supports_auto_detect = supports_auto_detect;
    if (languages && !languages->empty()) found->languages = *languages;
    spdlog::info("[ASR] Updated capabilities for model {}: streaming={}, translation={}", model_id,
                 show(found->supports_streaming), show(found->supports_translation));
}

}  // namespace commands::model
