/*
 * Builds model presets and looks up what a model id stands for. Speech and language presets come
 * from separate factory functions; each sets the fields of its own kind and leaves the other
 * optionals empty, which drops them from the JSON. The built-in language models start as rows of a
 * constant table, and llm_sources adds their download addresses. The lookups keep no state here:
 * they walk the preset lists anew on every call.
 */
#include "catalog/presets.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "catalog/asr.h"
#include "catalog/resource.h"
#include "utils/quant.h"
#include "utils/text.h"

namespace presets {

namespace {

// The two hubs' addresses of a language-model file: repo <id>-GGUF, file <id>.gguf.
std::vector<DownloadSourceInfo> llm_sources(std::string_view id) {
    // The id already holds the quant, so "Qwen3-4B-Instruct-2507-Q4_K_M" gives the repo
    // "Qwen3-4B-Instruct-2507-Q4_K_M-GGUF" and the file "Qwen3-4B-Instruct-2507-Q4_K_M.gguf". The
    // base addresses end in "/", so the formats below add none in front of the owner's name.
    const std::string repo = fmt::format("{}-GGUF", id);
    const std::string file = fmt::format("{}.gguf", id);
    return {
        {"ModelScope",
         fmt::format("{}models/murvane/{}/resolve/main/{}", catalog::resource::china_hub_base(), repo, file), true, 0},
        {"HuggingFace",
         fmt::format("{}murvane-org/{}/resolve/main/{}", catalog::resource::global_hub_base(), repo, file), false, 1},
    };
}

}  // namespace

ModelPreset ModelPreset::asr_preset(AsrPresetFields fields) {
    ModelPreset preset;
    preset.id = std::move(fields.id);
    preset.name = std::move(fields.name);
    preset.size = std::move(fields.size);
    preset.description = std::move(fields.description);
    preset.download_urls = std::move(fields.download_urls);
    preset.model_type = ModelType::Asr;
    preset.backend = backends::BackendType::Tonvera;
    preset.languages = std::move(fields.languages);
    preset.supports_auto_detect = fields.supports_auto_detect;
    preset.supports_streaming = fields.supports_streaming;
    preset.supports_translation = fields.supports_translation;
    preset.accuracy_score = fields.accuracy_score;
    preset.speed_score = fields.speed_score;
    return preset;
}

// The three file fields are set after asr_preset, which leaves them empty; an absent argument
// therefore stays out of the JSON.
ModelPreset ModelPreset::asr_preset_with_filename(AsrPresetFields fields, std::optional<std::string> path,
                                                  std::optional<std::string> filename,
                                                  std::optional<std::string> quant) {
    ModelPreset preset = asr_preset(std::move(fields));
    preset.path = std::move(path);
    preset.filename = std::move(filename);
    preset.quant = std::move(quant);
    return preset;
}

ModelPreset ModelPreset::llm_preset_with_description(std::string id, std::string name, std::string size,
                                                     std::optional<std::string> description,
                                                     std::vector<DownloadSourceInfo> download_urls,
                                                     bool recommended) {
    ModelPreset preset;
    preset.id = std::move(id);
    preset.name = std::move(name);
    preset.size = std::move(size);
    preset.description = std::move(description);
    preset.download_urls = std::move(download_urls);
    preset.model_type = ModelType::Llm;
    preset.n_gpu_layers = -1;
    preset.n_ctx = 4096;
    // Holds a value even when false, so language presets write "recommended" either way, while
    // speech presets leave the key out.
    preset.recommended = recommended;
    return preset;
}

std::vector<ModelPreset> builtin_llm_presets() {
    struct Row {
        std::string_view id;
        std::string_view name;
        std::string_view size;
        std::string_view description;
        bool recommended;
    };
    // The id is also the stem of the repo and file names in llm_sources, so changing one here
    // changes the download addresses too.
    static constexpr Row rows[] = {
        {"Qwen3.5-9B-Q4_K_M", "Qwen3.5-9B Q4_K_M", "~5.7GB", "通义千问3.5 9B 模型，Q4_K_M量化，支持GPU加速", false},
        {"Qwen3-4B-Instruct-2507-Q4_K_M", "Qwen3-4B-Instruct-2507 Q4_K_M", "~2.5GB",
         "通义千问3 4B 指令模型，Q4_K_M量化，支持GPU加速", true},
    };
    std::vector<ModelPreset> out;
    for (const Row& row : rows) {
        out.push_back(ModelPreset::llm_preset_with_description(std::string(row.id), std::string(row.name),
                                                               std::string(row.size), std::string(row.description),
                                                               llm_sources(row.id), row.recommended));
    }
    return out;
}

bool is_llm_model(std::string_view id) {
    for (const ModelPreset& preset : builtin_llm_presets()) {
        if (preset.id == id) return true;
    }
    return false;
}

// Two passes, so that a full id match, ignoring case, wins over a preset that merely shares the
// base id. Presets without a back end are skipped in both.
backends::BackendType get_model_backend(std::string_view id) {
    const std::string lowered = utils::to_lower(id);
    for (const ModelPreset& preset : asr::get_asr_presets()) {
        if (preset.backend && utils::to_lower(preset.id) == lowered) return *preset.backend;
    }
    const std::string base = utils::get_base_model_id(id);
    for (const ModelPreset& preset : asr::get_asr_presets()) {
        if (preset.backend && utils::get_base_model_id(preset.id) == base) {
            spdlog::debug("[get_model_backend] Matched '{}' to preset '{}' via base name '{}'", id, preset.id, base);
            return *preset.backend;
        }
    }
    // Ids that match nothing, built-in language models included unless the speech catalogue lists
    // them, end here instead of failing.
    return backends::BackendType::Tonvera;
}

}  // namespace presets
