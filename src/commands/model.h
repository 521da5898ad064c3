#pragma once
// The speech-model list the main page shows: every model found on disk, then
// every catalogue model not present yet, built from the cached folder scan
// with presence and sizes read from the disk on every request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/presets.h"
#include "json/codec.h"
#include "services/app_services.h"
#include "utils/result.h"

namespace commands::model {

// One entry of the model list; written only.
struct AsrModelWithStatus {
    presets::ModelPreset preset = {};
    bool downloaded = false;                    // a file or folder for the entry exists now
    std::optional<std::string> path = {};       // absent when not downloaded
    std::optional<std::uint64_t> size_mb = {};  // whole MiB on disk; absent when unknown
    std::vector<catalog::QuantVariant> quant_variants = {};
    std::vector<std::string> downloaded_quants = {};
    std::optional<std::string> active_quant = {};
};

// The scanned presets in scan order, then the catalogue's speech models
// whose base id no downloaded entry has and whose id no entry has. Never
// fails: an empty list when the models folder cannot be resolved.
std::vector<AsrModelWithStatus> build_model_list_from_presets(const std::vector<presets::ModelPreset>& scanned);

// The get_asr_model_list command: the list from the cached scan, scanning
// and storing a new one when the cache is invalid. Fails with
// "Failed to lock ASR models cache: …".
utils::Result<std::vector<AsrModelWithStatus>> get_asr_model_list(config::AppServices& services);

// The scan_asr_models command: a fresh scan; the cache is neither read nor
// written.
std::vector<presets::ModelPreset> scan_asr_models();

// Clears the cache's validity flag; with a poisoned lock nothing happens.
void invalidate_asr_models_cache(config::AppServices& services);

// Overwrites, in the cached entry whose id equals model_id exactly, each
// given flag and (when given and not empty) the languages. The validity
// flag is left alone.
void update_asr_model_capabilities(config::AppServices& services, std::string_view model_id,
                                   std::optional<bool> supports_streaming, std::optional<bool> supports_translation,
                                   std::optional<bool> supports_auto_detect,
                                   const std::optional<std::vector<std::string>>& languages);

}  // namespace commands::model

template <>
struct json::Record<commands::model::AsrModelWithStatus> {
    using T = commands::model::AsrModelWithStatus;
    static constexpr std::string_view expecting = "struct AsrModelWithStatus";
    static constexpr auto fields = std::tuple{
        json::field("preset", &T::preset),
        json::field("downloaded", &T::downloaded),
        json::field("path", &T::path),
        json::field("sizeMb", &T::size_mb),
        json::field("quantVariants", &T::quant_variants),
        json::field("downloadedQuants", &T::downloaded_quants),
        json::field("activeQuant", &T::active_quant),
    };
};
