#pragma once
// The language-model settings commands, on the shared settings. Each takes
// the settings lock ("Failed to lock config: …"); a save holds it through
// the write of config.json ("保存配置失败: …"), and a change whose write
// fails is undone in memory.

#include <optional>
#include <string>
#include <vector>

#include "llm/config/catalogue.h"
#include "llm/config/profile.h"
#include "llm/config/provider.h"
#include "services/app_services.h"
#include "utils/result.h"

namespace commands::llm {

// One catalogue row with the instance stored under its id, if any.
struct ProviderWithConfig {
    ::llm::config::ProviderMeta meta;
    std::optional<::llm::config::LlmProviderInstance> instance;  // written as null when none

    bool operator==(const ProviderWithConfig&) const = default;
};

// The fifteen catalogue rows in order, each with the llmProviders entry whose
// key is the row's id; entries under other keys are not shown.
utils::Result<std::vector<ProviderWithConfig>> get_provider_list(::config::AppServices& services);

// Stores the instance under provider_id as given (checked against nothing)
// and answers it.
utils::Result<::llm::config::LlmProviderInstance> save_provider_config(
    ::config::AppServices& services, const std::string& provider_id,
    const ::llm::config::LlmProviderInstance& instance);

// Removes the entry; an id that is not stored still rewrites config.json.
utils::Result<void> delete_provider_config(::config::AppServices& services, const std::string& provider_id);

// None when the settings hold no presets.
utils::Result<std::optional<::llm::config::UserPromptPresets>> get_llm_prompt_presets(
    ::config::AppServices& services);

utils::Result<::llm::config::UserPromptPresets> save_llm_prompt_presets(
    ::config::AppServices& services, const ::llm::config::UserPromptPresets& presets);

// The first profile of that scene (exact id), or none.
utils::Result<std::optional<::llm::config::LlmProfile>> get_llm_profile(::config::AppServices& services,
                                                                        const std::string& scene_id);

// Replaces the first profile of the same scene in place (its id plays no
// part), else appends; answers the profile as given.
utils::Result<::llm::config::LlmProfile> save_llm_profile(::config::AppServices& services,
                                                          const ::llm::config::LlmProfile& profile);

}  // namespace commands::llm

template <>
struct json::Record<commands::llm::ProviderWithConfig> {
    using T = commands::llm::ProviderWithConfig;
    static constexpr std::string_view expecting = "struct ProviderWithConfig";
    static constexpr auto fields = std::tuple{
        json::field("meta", &T::meta),
        json::field("instance", &T::instance),
    };
};
