#pragma once
// A dictation scene of the settings and the speech-model reference it and
// the global model choice use.

#include <optional>
#include <string>

#include "backends/load_strategy.h"
#include "json/codec.h"

namespace config {

// A speech model and optionally one of its quantisations.
struct ModelRef {
    std::string model_id;  // base id without quantisation; empty: no model
    std::optional<std::string> quantization;  // "Q8_0"

    // The model's file-level id: "sensevoice-small-Q8_0", or the base id
    // alone without a quantisation.
    std::string file_level_id() const;

    bool operator==(const ModelRef&) const = default;
};

struct Scene {
    std::string id;
    std::string name;
    std::string shortcut;
    ModelRef model;
    std::optional<std::string> model_id;  // legacy single-text form of model
    bool enabled = false;
    backends::LoadStrategy load_strategy = backends::LoadStrategy::lazy(300);
    bool auto_type = true;
    std::string prompt_type;  // empty: none chosen
    std::optional<std::string> custom_prompt;

    bool operator==(const Scene&) const = default;
};

}  // namespace config

template <>
struct json::Record<config::ModelRef> {
    static constexpr std::string_view expecting = "struct ModelRef";
    static constexpr auto fields = std::tuple{
        json::field("modelId", &config::ModelRef::model_id),
        json::field("quantization", &config::ModelRef::quantization).or_default().omit_if_none(),
    };
};

template <>
struct json::Record<config::Scene> {
    static constexpr std::string_view expecting = "struct Scene";
    static constexpr auto fields = std::tuple{
        json::field("id", &config::Scene::id),
        json::field("name", &config::Scene::name),
        json::field("shortcut", &config::Scene::shortcut),
        json::field("model", &config::Scene::model).or_default(),
        json::field("modelId", &config::Scene::model_id).or_default().omit_if_none(),
        json::field("enabled", &config::Scene::enabled),
        json::field("loadStrategy", &config::Scene::load_strategy).or_else([] {
            return backends::LoadStrategy::lazy(300);
        }),
        json::field("autoType", &config::Scene::auto_type).or_else([] { return true; }),
        json::field("promptType", &config::Scene::prompt_type).or_default().omit_if_empty(),
        json::field("customPrompt", &config::Scene::custom_prompt).or_default().omit_if_none(),
    };
};
