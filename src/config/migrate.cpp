/*
 * Upgrades loaded settings in memory and reports whether they need saving. Each step fills just
 * what is empty or not yet done, so choices already made survive and repeated runs settle. The
 * steps share one AppConfig and build on each other: prompt types are settled before the check for
 * an existing prompt-optimising scene. Writing the file is left to the caller.
 */
#include "config/migrate.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <string>

#include "utils/quant.h"

namespace config {
namespace {

constexpr std::string_view kOptimizePrompt = "optimizePrompt";

// The preset a scene gets from its display name.
std::string prompt_type_for_name(const std::string& name) {
    if (name == "翻译") return "translate";
    if (name == "专业润色") return "professionalPolish";
    if (name == "优化提示词") return std::string(kOptimizePrompt);
    // Names are compared exactly, so a renamed or user-made scene ends up with light polishing.
    return "lightPolish";
}

bool has_scene_id(const AppConfig& config, const std::string& id) {
    return std::any_of(config.scenes.begin(), config.scenes.end(),
                       [&](const Scene& scene) { return scene.id == id; });
}

// One past the number of scenes, or the next number above it that no scene
// uses (ids need not be numbers, nor dense).
std::string new_scene_id(const AppConfig& config) {
    // With scenes "1" and "3" the count gives 3, which is taken, so the result is "4". The search
    // ends because a finite list cannot hold every number.
    std::size_t number = config.scenes.size() + 1;
    while (has_scene_id(config, std::to_string(number))) ++number;
    return std::to_string(number);
}

}  // namespace

bool migrate_scene_models(AppConfig& config) {
    bool changed = false;
    for (Scene& scene : config.scenes) {
        // A model reference already present wins over the legacy id, which is then discarded
        // unread.
        if (!scene.model.model_id.empty()) {
            scene.model_id.reset();
            continue;
        }
        if (!scene.model_id || scene.model_id->empty()) continue;
        // A copy is needed because the reset below destroys the original text, which the log line
        // still prints.
        const std::string legacy = *scene.model_id;
        scene.model = ModelRef{utils::get_base_model_id(legacy), utils::quant::extract_quant_suffix(legacy)};
        scene.model_id.reset();
        changed = true;
        spdlog::info("[Config] Migrated scene '{}': model_id '{}' -> model {{ model_id: '{}', quantization: {} }}",
                     scene.id, legacy, scene.model.model_id, scene.model.quantization.value_or("none"));
    }
    return changed;
}

// The sources in order of preference are the scene's own value, the first profile with its id, and
// its display name. A scene that already has a type is left alone.
bool migrate_scene_prompt_types(AppConfig& config) {
    bool changed = false;
    for (Scene& scene : config.scenes) {
        if (!scene.prompt_type.empty()) continue;
        const auto profile = std::find_if(config.llm_profiles.begin(), config.llm_profiles.end(),
                                          [&](const auto& p) { return p.scene_id == scene.id; });
        if (profile != config.llm_profiles.end()) {
            // A profile that exists but names no type stops the search: the scene stays without
            // one instead of getting a guess from its name.
            if (profile->user_prompt_type.empty()) continue;
            scene.prompt_type = profile->user_prompt_type;
            changed = true;
            spdlog::info("[Config] Migrated scene '{}' prompt_type from llm_profiles: '{}'", scene.id,
                         scene.prompt_type);
            continue;
        }
        scene.prompt_type = prompt_type_for_name(scene.name);
        changed = true;
        spdlog::info("[Config] Set default prompt_type for scene '{}': '{}' (name: '{}')", scene.id,
                     scene.prompt_type, scene.name);
    }
    return changed;
}

// Completes the pair of provider id and model. With both empty, the first enabled instance
// supplies its key and, if it has one, its default model. With just the id set, that instance
// supplies the model. With just the model set, the id is filled and the model kept.
bool migrate_global_llm(AppConfig& config) {
    GlobalLlmConfig& global = config.global_model_config.llm;
    if (!global.provider_id.empty() && !global.model.empty()) return false;

    // A provider id already chosen is completed from its own instance only,
    // so the model always belongs to the provider it is paired with.
    const std::string* instance_id = nullptr;
    const llm::config::LlmProviderInstance* instance = nullptr;
    for (const auto& [id, candidate] : config.llm_providers) {
        // The enabled flag counts only when choosing a provider; one already named is used even if
        // it is disabled.
        const bool fits = global.provider_id.empty() ? candidate.enabled : id == global.provider_id;
        if (fits) {
            instance_id = &id;
            instance = &candidate;
            break;
        }
    }
    // Also reached when the chosen provider id is no longer a key of the map; the id is then left
    // as it is.
    if (instance == nullptr) {
        spdlog::info("[Config] No enabled llm_provider found, skipping global LLM config migration");
        return false;
    }

    bool changed = false;
    if (global.provider_id.empty()) {
        // The global choice names an instance by its key in llmProviders.
        global.provider_id = *instance_id;
        changed = true;
        spdlog::info("[Config] Migrated global LLM provider_id from llm_providers: '{}'", global.provider_id);
    }
    // Without a default model the global model stays empty, and a later run tries again.
    if (global.model.empty() && instance->default_model) {
        global.model = *instance->default_model;
        changed = true;
        spdlog::info("[Config] Migrated global LLM model from llm_providers: '{}'", global.model);
    }
    return changed;
}

bool migrate_optimize_prompt_scene(AppConfig& config) {
    // Offered once: a user who deleted the scene keeps it deleted.
    if (config.optimize_prompt_scene_added.value_or(false)) return false;
    // Set before looking for the scene, so both outcomes below return true and the mark gets saved
    // with the settings.
    config.optimize_prompt_scene_added = true;
    const bool exists = std::any_of(config.scenes.begin(), config.scenes.end(),
                                    [](const Scene& scene) { return scene.prompt_type == kOptimizePrompt; });
    if (exists) {
        spdlog::info("[Config] 'optimizePrompt' scene already exists, skipping migration");
        return true;
    }
    Scene scene;
    // The id is worked out before the scene is appended: with the two default scenes the new one
    // becomes "3". Its shortcut and model stay empty for the user to choose.
    scene.id = new_scene_id(config);
    scene.name = "优化提示词";
    scene.enabled = true;
    scene.load_strategy = backends::LoadStrategy::lazy(300);
    scene.auto_type = true;
    scene.prompt_type = std::string(kOptimizePrompt);
    config.scenes.push_back(std::move(scene));
    spdlog::info("[Config] Added 'optimizePrompt' scene to config");
    return true;
}

bool run_migrations(AppConfig& config) {
    bool changed = migrate_scene_models(config);
    // The call stands left of || so that it runs even when an earlier step reported a change; the
    // other way round it would be skipped. A scene named "优化提示词" without a type gets
    // "optimizePrompt" here, which keeps the last step from adding a second one.
    changed = migrate_scene_prompt_types(config) || changed;
    changed = migrate_global_llm(config) || changed;
    changed = migrate_optimize_prompt_scene(config) || changed;
    return changed;
}

}  // namespace config
