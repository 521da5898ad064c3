#pragma once
// The language-model service settings held in config.json: the configured
// provider instances (llmProviders), one self-contained connection
// (llmProvider) and a complete request configuration (llm).
//
// apiKey values are credentials: never put them in a log line.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/codec.h"

namespace llm::config {

enum class LlmProviderType { Ollama, OpenAi, DeepSeek, Gemini, Custom };

// The local Ollama server's OpenAI-compatible interface.
inline constexpr std::string_view kOllamaBaseUrl = "http://127.0.0.1:11434/v1";

// "5m": how long an Ollama server keeps the model loaded when keepAlive is missing.
std::string default_keep_alive();

// One configured service, keyed in llmProviders by its instance id.
struct LlmProviderInstance {
    std::string meta_id;  // id of the provider-catalogue row it was made from
    bool enabled = false;
    std::string base_url;  // of the service's OpenAI-compatible interface
    std::optional<std::string> api_key;
    std::optional<std::string> default_model;
    std::optional<std::uint32_t> context_limit;  // tokens
    std::optional<std::uint32_t> max_tokens;
    std::string keep_alive = default_keep_alive();  // an Ollama duration text

    bool operator==(const LlmProviderInstance&) const = default;
};

// Default: the local Ollama server's OpenAI-compatible interface with
// model "qwen2.5:3b" and a 10 s time-out.
struct LlmProviderConfig {
    LlmProviderType provider_type = LlmProviderType::Ollama;
    bool enabled = true;
    std::string base_url = std::string(kOllamaBaseUrl);
    std::optional<std::string> api_key;
    std::string model = "qwen2.5:3b";
    std::uint64_t timeout_secs = 10;

    bool operator==(const LlmProviderConfig&) const = default;
};

// Default: off, the default provider, no system prompt, 1024 tokens, temperature 0.1.
struct LlmConfig {
    bool enabled = false;
    LlmProviderConfig provider;
    std::string system_prompt;
    std::uint32_t max_tokens = 1024;
    float temperature = 0.1f;

    bool operator==(const LlmConfig&) const = default;
};

}  // namespace llm::config

template <>
struct json::Variants<llm::config::LlmProviderType> {
    static constexpr std::string_view expecting = "string or map";
    static constexpr std::array<std::string_view, 5> names = {"ollama", "openai", "deepseek", "gemini", "custom"};
};

template <>
struct json::Record<llm::config::LlmProviderInstance> {
    using T = llm::config::LlmProviderInstance;
    static constexpr std::string_view expecting = "struct LlmProviderInstance";
    // apiKey and defaultModel take no default in the array form.
    static constexpr auto fields = std::tuple{
        json::field("metaId", &T::meta_id),
        json::field("enabled", &T::enabled),
        json::field("baseUrl", &T::base_url),
        json::field("apiKey", &T::api_key),
        json::field("defaultModel", &T::default_model),
        json::field("contextLimit", &T::context_limit).or_default(),
        json::field("maxTokens", &T::max_tokens).or_default(),
        json::field("keepAlive", &T::keep_alive).or_else(llm::config::default_keep_alive),
    };
};

template <>
struct json::Record<llm::config::LlmProviderConfig> {
    using T = llm::config::LlmProviderConfig;
    static constexpr std::string_view expecting = "struct LlmProviderConfig";
    static constexpr auto fields = std::tuple{
        json::field("providerType", &T::provider_type),
        json::field("enabled", &T::enabled),
        json::field("baseUrl", &T::base_url),
        json::field("apiKey", &T::api_key),
        json::field("model", &T::model),
        json::field("timeoutSecs", &T::timeout_secs),
    };
};

template <>
struct json::Record<llm::config::LlmConfig> {
    using T = llm::config::LlmConfig;
    static constexpr std::string_view expecting = "struct LlmConfig";
    static constexpr auto fields = std::tuple{
        json::field("enabled", &T::enabled),
        json::field("provider", &T::provider),
        json::field("systemPrompt", &T::system_prompt),
        json::field("maxTokens", &T::max_tokens),
        json::field("temperature", &T::temperature),
    };
};
