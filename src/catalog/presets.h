#pragma once
// Model presets: the one description of a model that the back end passes
// between its parts and sends to the pages, and the built-in
// language-model presets.
//
// Namespace presets: presets are made from the catalogue and live beside it.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "backends/backend_type.h"
#include "catalog/download_source.h"
#include "json/codec.h"

namespace presets {

enum class ModelType { Asr, Llm };

// The fields a speech preset is made from; every member defaults to empty
// or absent, so callers name only what they set.
struct AsrPresetFields {
    std::string id = {};
    std::string name = {};
    std::string size = {};
    std::vector<DownloadSourceInfo> download_urls = {};
    std::vector<std::string> languages = {};
    std::optional<std::string> description = {};
    std::optional<bool> supports_auto_detect = {};
    std::optional<bool> supports_streaming = {};
    std::optional<bool> supports_translation = {};
    std::optional<float> accuracy_score = {};  // 0-1
    std::optional<float> speed_score = {};     // 0-1
};

// Written only; fields in written order.
struct ModelPreset {
    std::string id;
    std::string name;
    std::string size;  // for display: "240MB", "未知大小", "~2.5GB"
    std::optional<std::string> description;
    std::vector<DownloadSourceInfo> download_urls;
    ModelType model_type = ModelType::Asr;
    std::optional<backends::BackendType> backend;
    std::vector<std::string> languages;
    std::optional<bool> supports_auto_detect;
    std::optional<bool> supports_streaming;
    std::optional<bool> supports_translation;
    std::optional<float> accuracy_score;
    std::optional<float> speed_score;
    std::optional<std::int32_t> n_gpu_layers;
    std::optional<std::uint32_t> n_ctx;
    std::optional<bool> recommended;
    std::optional<std::string> path;      // the model file on disk
    std::optional<std::string> filename;  // the model file the preset stands for
    std::optional<std::string> quant;     // upper case
    std::vector<std::string> downloaded_quants;  // best first
    std::optional<std::string> active_quant;
    std::map<std::string, std::string> quant_paths;  // quant -> file path

    // A speech preset on the Tonvera back end.
    static ModelPreset asr_preset(AsrPresetFields fields);
    // asr_preset for one model file.
    static ModelPreset asr_preset_with_filename(AsrPresetFields fields, std::optional<std::string> path,
                                                std::optional<std::string> filename,
                                                std::optional<std::string> quant);
    // A language-model preset: no back end, nGpuLayers -1, nCtx 4096.
    static ModelPreset llm_preset_with_description(std::string id, std::string name, std::string size,
                                                   std::optional<std::string> description,
                                                   std::vector<DownloadSourceInfo> download_urls, bool recommended);
};

// The two built-in language-model presets.
std::vector<ModelPreset> builtin_llm_presets();

// True when `id` is exactly (case-sensitive) a built-in language-model id.
bool is_llm_model(std::string_view id);

// The back end of a model id: Tonvera for every id. Logs at debug level
// when the id matches a catalogue preset only through its base id.
backends::BackendType get_model_backend(std::string_view id);

}  // namespace presets

namespace utils::downloader {
// The download command's source list element: same keys and reading rules.
using DownloadSourceInfo = presets::DownloadSourceInfo;
}  // namespace utils::downloader

template <>
struct json::Variants<presets::ModelType> {
    static constexpr std::string_view expecting = "enum ModelType";
    static constexpr std::array<std::string_view, 2> names = {"asr", "llm"};
};

template <>
struct json::Record<presets::ModelPreset> {
    using T = presets::ModelPreset;
    static constexpr std::string_view expecting = "struct ModelPreset";
    static constexpr auto fields = std::tuple{
        json::field("id", &T::id),
        json::field("name", &T::name),
        json::field("size", &T::size),
        json::field("description", &T::description).or_default().omit_if_none(),
        json::field("downloadUrls", &T::download_urls).or_default().omit_if_empty(),
        json::field("modelType", &T::model_type),
        json::field("backend", &T::backend).or_default().omit_if_none(),
        json::field("languages", &T::languages).or_default().omit_if_empty(),
        json::field("supportsAutoDetect", &T::supports_auto_detect).or_default().omit_if_none(),
        json::field("supportsStreaming", &T::supports_streaming).or_default().omit_if_none(),
        json::field("supportsTranslation", &T::supports_translation).or_default().omit_if_none(),
        json::field("accuracyScore", &T::accuracy_score).or_default().omit_if_none(),
        json::field("speedScore", &T::speed_score).or_default().omit_if_none(),
        json::field("nGpuLayers", &T::n_gpu_layers).or_default().omit_if_none(),
        json::field("nCtx", &T::n_ctx).or_default().omit_if_none(),
        json::field("recommended", &T::recommended).or_default().omit_if_none(),
        json::field("path", &T::path).or_default().omit_if_none(),
        json::field("filename", &T::filename).or_default().omit_if_none(),
        json::field("quant", &T::quant).or_default().omit_if_none(),
        json::field("downloadedQuants", &T::downloaded_quants).or_default().omit_if_empty(),
        json::field("activeQuant", &T::active_quant).or_default().omit_if_none(),
        json::field("quantPaths", &T::quant_paths).or_default().omit_if_empty(),
    };
};
