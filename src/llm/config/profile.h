#pragma once
// Per-scene language-model profiles (llmProfiles) and the user's prompt
// texts (llmPromptPresets) of config.json.

#include <cstdint>
#include <optional>
#include <string>

#include "json/codec.h"
#include "json/ordered_map.h"

namespace llm::config {

struct LlmProfile {
    std::string id;
    std::string scene_id;  // id of the scene the profile belongs to
    bool enabled = false;
    std::optional<std::string> provider_id;
    std::string model;
    std::string user_prompt_type;  // a scene promptType; may be empty
    std::string user_prompt_custom;
    std::uint32_t max_tokens = 0;
    float temperature = 0;

    bool operator==(const LlmProfile&) const = default;
};

// An empty named text stands for the pages' built-in text of that preset.
struct UserPromptPresets {
    std::string light_polish;
    std::string translate;
    std::string optimize_prompt;
    std::string professional_polish;
    std::string meeting_secretary;
    json::OrderedMap<std::string> custom_presets;  // name → prompt, in file order

    bool operator==(const UserPromptPresets&) const = default;
};

}  // namespace llm::config

template <>
struct json::Record<llm::config::LlmProfile> {
    using T = llm::config::LlmProfile;
    static constexpr std::string_view expecting = "struct LlmProfile";
    static constexpr auto fields = std::tuple{
        json::field("id", &T::id),
        json::field("sceneId", &T::scene_id),
        json::field("enabled", &T::enabled),
        json::field("providerId", &T::provider_id),
        json::field("model", &T::model),
        json::field("userPromptType", &T::user_prompt_type),
        json::field("userPromptCustom", &T::user_prompt_custom),
        json::field("maxTokens", &T::max_tokens),
        json::field("temperature", &T::temperature),
    };
};

template <>
struct json::Record<llm::config::UserPromptPresets> {
    using T = llm::config::UserPromptPresets;
    static constexpr std::string_view expecting = "struct UserPromptPresets";
    static constexpr auto fields = std::tuple{
        json::field("lightPolish", &T::light_polish),
        json::field("translate", &T::translate),
        json::field("optimizePrompt", &T::optimize_prompt).or_default(),
        json::field("professionalPolish", &T::professional_polish),
        json::field("meetingSecretary", &T::meeting_secretary),
        json::field("customPresets", &T::custom_presets).or_default().omit_if_empty(),
    };
};
