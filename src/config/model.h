#pragma once
// Model entries and the global language-model choice of the settings.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backends/backend_type.h"
#include "catalog/download_source.h"
#include "json/codec.h"

namespace config {

// "auto": a model entry's defaultLanguage when missing (no fixed language).
std::string default_auto_language();

// Where a GGUF file comes from; carried only.
struct GgufModelConfig {
    std::string repo_id;
    std::string filename;
    std::optional<std::string> quantization;

    bool operator==(const GgufModelConfig&) const = default;
};

// A speech model entry of the settings' models list, and the model
// manager's description of a model it resolved.
struct Model {
    std::string id;
    std::string name;
    backends::BackendType backend = backends::BackendType::Tonvera;
    std::string size;  // human-readable, as the preset gives it
    bool downloaded = false;
    std::optional<std::string> path;
    std::vector<presets::DownloadSourceInfo> download_urls;
    std::vector<std::string> languages;
    std::optional<std::string> description;
    std::optional<GgufModelConfig> gguf_config;
    bool supports_auto_detect = false;
    std::string default_language = default_auto_language();

    bool operator==(const Model&) const = default;
};

// A downloaded local language-model file; carried only.
struct LlmModelConfig {
    std::string preset_id;
    bool downloaded = false;
    std::optional<std::string> path;

    bool operator==(const LlmModelConfig&) const = default;
};

// The global language-model choice for polishing.
struct GlobalLlmConfig {
    std::string provider_id;  // a key of llmProviders
    std::string model;
    std::uint32_t max_tokens = 1024;
    float temperature = 0.7f;
    std::optional<bool> enabled;  // absent counts as on

    bool operator==(const GlobalLlmConfig&) const = default;
};

}  // namespace config

template <>
struct json::Record<config::GgufModelConfig> {
    using T = config::GgufModelConfig;
    static constexpr std::string_view expecting = "struct GgufModelConfig";
    static constexpr auto fields = std::tuple{
        json::field("repoId", &T::repo_id),
        json::field("filename", &T::filename),
        json::field("quantization", &T::quantization).omit_if_none(),
    };
};

template <>
struct json::Record<config::Model> {
    using T = config::Model;
    static constexpr std::string_view expecting = "struct Model";
    // The array form needs the values up to path.
    static constexpr auto fields = std::tuple{
        json::field("id", &T::id),
        json::field("name", &T::name),
        json::field("backend", &T::backend).or_default(),
        json::field("size", &T::size),
        json::field("downloaded", &T::downloaded),
        json::field("path", &T::path).omit_if_none(),
        json::field("downloadUrls", &T::download_urls).or_default().omit_if_empty(),
        json::field("languages", &T::languages).or_default().omit_if_empty(),
        json::field("description", &T::description).or_default().omit_if_none(),
        json::field("ggufConfig", &T::gguf_config).or_default().omit_if_none(),
        json::field("supportsAutoDetect", &T::supports_auto_detect).or_default(),
        json::field("defaultLanguage", &T::default_language).or_else(config::default_auto_language),
    };
};

template <>
struct json::Record<config::LlmModelConfig> {
    using T = config::LlmModelConfig;
    static constexpr std::string_view expecting = "struct LlmModelConfig";
    static constexpr auto fields = std::tuple{
        json::field("presetId", &T::preset_id),
        json::field("downloaded", &T::downloaded),
        json::field("path", &T::path),
    };
};

template <>
struct json::Record<config::GlobalLlmConfig> {
    using T = config::GlobalLlmConfig;
    static constexpr std::string_view expecting = "struct GlobalLlmConfig";
    static constexpr auto fields = std::tuple{
        json::field("providerId", &T::provider_id),
        json::field("model", &T::model),
        json::field("maxTokens", &T::max_tokens).or_else([] { return std::uint32_t{1024}; }),
        json::field("temperature", &T::temperature).or_else([] { return 0.7f; }),
        json::field("enabled", &T::enabled).or_default(),
    };
};
