/*
 * Replaces the cached list first, then raises its valid flag.
 */
#include "models/asr_models_cache.h"

namespace config {

void AsrModelsCache::update(std::vector<presets::ModelPreset> scanned) {
    models = std::move(scanned);
    valid.store(true);
}

}  // namespace config
