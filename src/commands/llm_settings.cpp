#include "commands/llm_settings.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "json/write.h"
#include "services/settings_edit.h"

namespace commands::llm {
namespace {

namespace cfg = ::llm::config;
using AppConfig = ::config::AppConfig;

constexpr std::string_view kWriteFailure = "保存配置失败: ";

// Some("id") or None, as the profile log lines print an optional id.
std::string debug_form(const std::optional<std::string>& id) {
    return id ? "Some(" + json::quote(*id) + ")" : std::string("None");
}

template <class T, class Change>
utils::Result<void> save_change(::config::AppServices& services, T AppConfig::*member, Change&& change) {
    return ::config::change_and_write(services, member, std::forward<Change>(change), kWriteFailure);
}

}  // namespace

utils::Result<std::vector<ProviderWithConfig>> get_provider_list(::config::AppServices& services) {
    spdlog::info("[LLM] Getting provider list");
    auto settings = services.settings->lock("config");
    if (!settings) return std::move(settings).take_error();
    std::vector<ProviderWithConfig> rows;
    for (cfg::ProviderMeta& meta : cfg::get_provider_meta_list()) {
        const cfg::LlmProviderInstance* stored = (*settings)->llm_providers.find(meta.id);
        rows.push_back({std::move(meta), stored ? std::optional(*stored) : std::nullopt});
    }
    spdlog::info("[LLM] Found {} providers", rows.size());
    return rows;
}

utils::Result<cfg::LlmProviderInstance> save_provider_config(::config::AppServices& services,
                                                             const std::string& provider_id,
                                                             const cfg::LlmProviderInstance& instance) {
    spdlog::info("[LLM] Saving provider config: {}", provider_id);
    spdlog::info("[LLM] Instance: enabled={}, base_url={}", instance.enabled, instance.base_url);
    auto saved = save_change(services, &AppConfig::llm_providers,
                                  [&](json::OrderedMap<cfg::LlmProviderInstance>& providers) -> utils::Result<void> {
                                      providers.insert_or_assign(provider_id, instance);
                                      return {};
                                  });
    if (!saved) return std::move(saved).take_error();
    spdlog::info("[LLM] Provider config saved successfully");
    return instance;
}

utils::Result<void> delete_provider_config(::config::AppServices& services, const std::string& provider_id) {
    spdlog::info("[LLM] Deleting provider config: {}", provider_id);
    auto deleted = save_change(services, &AppConfig::llm_providers,
                                    [&](json::OrderedMap<cfg::LlmProviderInstance>& providers) -> utils::Result<void> {
                                        providers.erase(provider_id);
                                        return {};
                                    });
    if (deleted) spdlog::info("[LLM] Provider config deleted successfully");
    return deleted;
}

utils::Result<std::optional<cfg::UserPromptPresets>> get_llm_prompt_presets(::config::AppServices& services) {
    spdlog::info("[LLM] Getting prompt presets");
    auto settings = services.settings->lock("config");
    if (!settings) return std::move(settings).take_error();
    return (*settings)->llm_prompt_presets;
}

utils::Result<cfg::UserPromptPresets> save_llm_prompt_presets(::config::AppServices& services,
                                                              const cfg::UserPromptPresets& presets) {
    spdlog::info("[LLM] Saving prompt presets");
    auto saved = save_change(services, &AppConfig::llm_prompt_presets,
                                  [&](std::optional<cfg::UserPromptPresets>& stored) -> utils::Result<void> {
                                      stored = presets;
                                      return {};
                                  });
    if (!saved) return std::move(saved).take_error();
    spdlog::info("[LLM] Prompt presets saved successfully");
    return presets;
}

utils::Result<std::optional<cfg::LlmProfile>> get_llm_profile(::config::AppServices& services,
                                                              const std::string& scene_id) {
    spdlog::info("[LLM] Getting profile for scene: {}", scene_id);
    auto settings = services.settings->lock("config");
    if (!settings) return std::move(settings).take_error();
    const auto& profiles = (*settings)->llm_profiles;
    const auto found = std::find_if(profiles.begin(), profiles.end(),
                                    [&](const cfg::LlmProfile& profile) { return profile.scene_id == scene_id; });
    spdlog::info("[LLM] Profile found: {}", found != profiles.end());
    if (found == profiles.end()) return std::optional<cfg::LlmProfile>();
    return std::optional(*found);
}

utils::Result<cfg::LlmProfile> save_llm_profile(::config::AppServices& services, const cfg::LlmProfile& profile) {
    spdlog::info("[LLM] Saving profile for scene: {}, id: {}", profile.scene_id, profile.id);
    spdlog::info("[LLM] Profile details: enabled={}, provider_id={}, model={}", profile.enabled,
                 debug_form(profile.provider_id), profile.model);
    auto saved = save_change(
        services, &AppConfig::llm_profiles, [&](std::vector<cfg::LlmProfile>& profiles) -> utils::Result<void> {
            const auto found = std::find_if(profiles.begin(), profiles.end(), [&](const cfg::LlmProfile& stored) {
                return stored.scene_id == profile.scene_id;
            });
            if (found != profiles.end()) {
                spdlog::info("[LLM] Updating existing profile, old provider_id: {}, new provider_id: {}",
                             debug_form(found->provider_id), debug_form(profile.provider_id));
                *found = profile;
            } else {
                spdlog::info("[LLM] Adding new profile with provider_id: {}", debug_form(profile.provider_id));
                profiles.push_back(profile);
            }
            return {};
        });
    if (!saved) return std::move(saved).take_error();
    spdlog::info("[LLM] Profile saved successfully");
    return profile;
}

}  // namespace commands::llm
