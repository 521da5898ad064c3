#pragma once
// The pieces of a polishing request that depend on the settings only: the
// prompt choice, the dictionary block and the configuration of the call.
//
// Namespace commands::llm: named with the commands that use them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dictionary/config.h"
#include "llm/config/catalogue.h"
#include "llm/config/profile.h"
#include "llm/config/provider.h"

namespace commands::llm {

// Time-out of a polishing call, in seconds.
inline constexpr std::uint64_t kPolishTimeoutSecs = 3600;

// The preset text of that name: one of the five named fields (even when
// empty), otherwise customPresets[name]; empty without presets or key.
std::string get_preset_prompt(const std::optional<::llm::config::UserPromptPresets>& presets, std::string_view name);

// First match wins: the given prompt (migrated, an empty one included), the
// scene's custom prompt (migrated), the preset of the prompt type (not
// migrated; an empty one falls back to lightPolish).
std::string choose_prompt(const std::optional<std::string>& given, const std::optional<std::string>& custom_prompt,
                          std::string_view prompt_type,
                          const std::optional<::llm::config::UserPromptPresets>& presets);

// The prompt followed by the dictionary block when the dictionary is on and
// has entries; the prompt unchanged otherwise.
std::string with_dictionary_block(std::string prompt, const ::dictionary::config::UserDictionary& dictionary);

// ollama, openai, deepseek, gemini by catalogue id; custom for the rest.
::llm::config::LlmProviderType provider_type_for(std::string_view catalogue_id);

// The instance used when llmProviders holds none under the provider id.
::llm::config::LlmProviderInstance default_instance(std::string_view provider_id,
                                                    const ::llm::config::ProviderMeta& meta);

// The configuration of one polishing call (enabled, time-out 3600 s).
::llm::config::LlmConfig polish_config(const ::llm::config::ProviderMeta& meta,
                                       const ::llm::config::LlmProviderInstance& instance, std::string model,
                                       std::uint32_t max_tokens, float temperature, std::string system_prompt);

}  // namespace commands::llm
