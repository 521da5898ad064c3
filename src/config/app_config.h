#pragma once
// The settings record, stored whole as config.json.
//
// Reading: only scenes is required; unknown keys are dropped. Writing: keys
// in declared order; empty lists and maps and absent optional values are
// left out, except configVersion and logLevel, which are written as null.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/model.h"
#include "config/scene.h"
#include "dictionary/config.h"
#include "json/codec.h"
#include "json/ordered_map.h"
#include "llm/config/profile.h"
#include "llm/config/provider.h"

namespace config {

// The settings format this build reads and writes.
inline constexpr std::uint32_t kConfigVersion = 3;

// "zh-CN": outputScript when missing. Only "zh-TW" selects Traditional script.
std::string default_output_script();

struct GlobalModelConfig {
    ModelRef asr_model;  // empty model_id: no global speech model
    GlobalLlmConfig llm;

    bool operator==(const GlobalModelConfig&) const = default;
};

enum class PreviewHeight { High, Medium, Low };

struct AppConfig {
    std::optional<std::uint32_t> config_version;
    GlobalModelConfig global_model_config;
    std::vector<Model> models;
    std::map<std::string, std::string> model_language_prefs;  // model id → language
    std::map<std::string, std::string> model_quant_prefs;
    std::vector<Scene> scenes;
    llm::config::LlmConfig llm;
    llm::config::LlmProviderConfig llm_provider;
    json::OrderedMap<llm::config::LlmProviderInstance> llm_providers;  // by instance id
    std::vector<llm::config::LlmProfile> llm_profiles;
    std::optional<llm::config::UserPromptPresets> llm_prompt_presets;
    std::optional<bool> auto_start;
    std::optional<bool> minimize_to_tray_on_startup;
    std::optional<std::string> default_microphone;
    std::optional<bool> check_updates;
    std::optional<bool> show_shortcut_hint;
    std::optional<std::uint64_t> max_history_records;
    std::optional<std::uint64_t> max_recording_duration;  // seconds
    std::optional<bool> tutorial_completed;
    std::optional<std::string> log_level;
    dictionary::config::UserDictionary user_dictionary;
    bool segment_transcribe = true;
    PreviewHeight preview_height = PreviewHeight::Low;
    std::optional<std::string> version_info_url;
    std::vector<LlmModelConfig> llm_models;
    std::vector<std::string> custom_asr_model_dirs;  // searched after the models folder
    std::uint64_t asr_idle_timeout_seconds = 300;     // 0: never unload for idleness
    std::string output_script = default_output_script();
    // Set once the settings migration has offered the prompt-optimising
    // scene, so a user who deletes that scene does not get it back.
    std::optional<bool> optimize_prompt_scene_added;

    // The initial settings: used when there is no config.json and after a reset.
    static AppConfig defaults();

    bool operator==(const AppConfig&) const = default;
};

}  // namespace config

template <>
struct json::Variants<config::PreviewHeight> {
    static constexpr std::string_view expecting = "string or map";
    static constexpr std::array<std::string_view, 3> names = {"high", "medium", "low"};
};

template <>
struct json::Record<config::GlobalModelConfig> {
    using T = config::GlobalModelConfig;
    static constexpr std::string_view expecting = "struct GlobalModelConfig";
    static constexpr auto fields = std::tuple{
        json::field("asrModel", &T::asr_model).or_default(),
        json::field("llm", &T::llm).or_else([] { return config::GlobalLlmConfig{}; }),
    };
};

template <>
struct json::Record<config::AppConfig> {
    using T = config::AppConfig;
    static constexpr std::string_view expecting = "struct AppConfig";
    static constexpr auto fields = std::tuple{
        json::field("configVersion", &T::config_version).or_default(),
        json::field("globalModelConfig", &T::global_model_config).or_default(),
        json::field("models", &T::models).or_default().omit_if_empty(),
        json::field("modelLanguagePrefs", &T::model_language_prefs).or_default().omit_if_empty(),
        json::field("modelQuantPrefs", &T::model_quant_prefs).or_default().omit_if_empty(),
        json::field("scenes", &T::scenes),
        json::field("llm", &T::llm).or_default(),
        json::field("llmProvider", &T::llm_provider).or_default(),
        json::field("llmProviders", &T::llm_providers).or_default().omit_if_empty(),
        json::field("llmProfiles", &T::llm_profiles).or_default().omit_if_empty(),
        json::field("llmPromptPresets", &T::llm_prompt_presets).or_default().omit_if_none(),
        json::field("autoStart", &T::auto_start).or_default().omit_if_none(),
        json::field("minimizeToTrayOnStartup", &T::minimize_to_tray_on_startup).or_default().omit_if_none(),
        json::field("defaultMicrophone", &T::default_microphone).or_default().omit_if_none(),
        json::field("checkUpdates", &T::check_updates).or_default().omit_if_none(),
        json::field("showShortcutHint", &T::show_shortcut_hint).or_default().omit_if_none(),
        json::field("maxHistoryRecords", &T::max_history_records).or_default().omit_if_none(),
        json::field("maxRecordingDuration", &T::max_recording_duration).or_default().omit_if_none(),
        json::field("tutorialCompleted", &T::tutorial_completed).or_default().omit_if_none(),
        json::field("logLevel", &T::log_level).or_default(),
        json::field("userDictionary", &T::user_dictionary).or_default(),
        json::field("segmentTranscribe", &T::segment_transcribe).or_else([] { return true; }),
        json::field("previewHeight", &T::preview_height).or_else([] { return config::PreviewHeight::Low; }),
        json::field("versionInfoUrl", &T::version_info_url).or_default().omit_if_none(),
        json::field("llmModels", &T::llm_models).or_default().omit_if_empty(),
        json::field("customAsrModelDirs", &T::custom_asr_model_dirs).or_default().omit_if_empty(),
        json::field("asrIdleTimeoutSeconds", &T::asr_idle_timeout_seconds).or_else([] {
            return std::uint64_t{300};
        }),
        json::field("outputScript", &T::output_script).or_else(config::default_output_script),
        json::field("optimizePromptSceneAdded", &T::optimize_prompt_scene_added).or_default().omit_if_none(),
    };
};
