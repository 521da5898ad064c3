/*
 * Builds what a polishing call needs from settings values alone. The prompt is chosen first and
 * the dictionary block can then be appended to it; the finished text goes into the call's
 * configuration together with the provider's address and key. The functions share no state and
 * take no locks, so the results depend only on the arguments.
 */
#include "polish/prompt.h"

#include "dictionary/lines.h"
#include "llm/utils.h"

namespace commands::llm {

namespace cfg = ::llm::config;

std::string get_preset_prompt(const std::optional<cfg::UserPromptPresets>& presets, std::string_view name) {
    if (!presets) return {};
    if (name == "lightPolish") return presets->light_polish;
    if (name == "translate") return presets->translate;
    if (name == "optimizePrompt") return presets->optimize_prompt;
    if (name == "professionalPolish") return presets->professional_polish;
    if (name == "meetingSecretary") return presets->meeting_secretary;
    const auto* found = presets->custom_presets.find(std::string(name));
    return found ? *found : std::string();
}

std::string choose_prompt(const std::optional<std::string>& given, const std::optional<std::string>& custom_prompt,
                          std::string_view prompt_type, const std::optional<cfg::UserPromptPresets>& presets) {
    // Presence decides here, not content: a given but empty prompt still wins over the scene's
    // prompt and the presets.
    if (given) return ::llm::utils::migrate_prompt(*given);
    if (custom_prompt) return ::llm::utils::migrate_prompt(*custom_prompt);
    const std::string_view name = prompt_type.empty() ? std::string_view("lightPolish") : prompt_type;
    std::string preset = get_preset_prompt(presets, name);
    // With type "translate" and an empty translate text, the light_polish text is used; an unknown
    // type ends there too. The name test spares a second lookup of the same preset.
    if (preset.empty() && name != "lightPolish") return get_preset_prompt(presets, "lightPolish");
    return preset;
}

std::string with_dictionary_block(std::string prompt, const ::dictionary::config::UserDictionary& dictionary) {
    if (!dictionary.enabled || dictionary.entries.empty()) return prompt;
    prompt += "\n\n[用户词典 - 请确保以下词汇被正确识别和使用]\n";
    prompt += ::dictionary::join_lines(dictionary.entries, ::dictionary::prompt_line);
    return prompt;
}

// The match is exact and case-sensitive, so "OpenAI" gives Custom.
cfg::LlmProviderType provider_type_for(std::string_view catalogue_id) {
    if (catalogue_id == "ollama") return cfg::LlmProviderType::Ollama;
    if (catalogue_id == "openai") return cfg::LlmProviderType::OpenAi;
    if (catalogue_id == "deepseek") return cfg::LlmProviderType::DeepSeek;
    if (catalogue_id == "gemini") return cfg::LlmProviderType::Gemini;
    return cfg::LlmProviderType::Custom;
}

cfg::LlmProviderInstance default_instance(std::string_view provider_id, const cfg::ProviderMeta& meta) {
    cfg::LlmProviderInstance instance;
    instance.meta_id = std::string(provider_id);
    instance.enabled = true;
    // A later polish_config call reads the address from the instance, not from the catalogue row,
    // so it has to be copied here.
    instance.base_url = meta.base_url;
    instance.keep_alive = "5m";
    return instance;
}

cfg::LlmConfig polish_config(const cfg::ProviderMeta& meta, const cfg::LlmProviderInstance& instance,
                             std::string model, std::uint32_t max_tokens, float temperature,
                             std::string system_prompt) {
    cfg::LlmConfig config;
    config.enabled = true;
    config.provider.provider_type = provider_type_for(meta.id);
    config.provider.enabled = true;
    config.provider.base_url = instance.base_url;
    config.provider.api_key = instance.api_key;
    config.provider.model = std::move(model);
    config.provider.timeout_secs = kPolishTimeoutSecs;
    config.system_prompt = std::move(system_prompt);
    config.max_tokens = max_tokens;
    config.temperature = temperature;
    return config;
}

}  // namespace commands::llm
