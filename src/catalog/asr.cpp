/*
 * Turns catalogue models into speech presets, leaving out language models.
 */
#include "catalog/asr.h"

namespace presets::asr {

std::vector<ModelPreset> get_asr_presets() { return presets_of(catalog::CATALOG.models()); }

std::vector<ModelPreset> presets_of(std::span<const catalog::CatalogModel> models) {
    std::vector<ModelPreset> out;
    for (const catalog::CatalogModel& model : models) {
        // A model that names no backend is kept.
        if (model.backend && *model.backend == "LLM") continue;
        out.push_back(model.to_preset());
    }
    return out;
}

}  // namespace presets::asr
