#pragma once
// The catalogue's speech-model presets.
//
// Namespace presets::asr: presets are made from the catalogue and live beside
// it.

#include <span>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/presets.h"

namespace presets::asr {

// One preset per catalogue model whose backend is not exactly "LLM", in
// catalogue order; built afresh on every call.
std::vector<ModelPreset> get_asr_presets();

// get_asr_presets over any list of catalogue models.
std::vector<ModelPreset> presets_of(std::span<const catalog::CatalogModel> models);

}  // namespace presets::asr
