/*
 * Turns the built-in catalogue text into models and answers queries on them. The first access
 * through Catalog parses the text, and a parse failure ends the process. Look-ups then walk that
 * one shared list, while variants and presets are built as fresh values from a model's own fields.
 */
#include "catalog/catalog.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "catalog/resource.h"
#include "utils/text.h"

namespace catalog {

namespace {

// Used only when a model names no default_quant.
constexpr std::string_view kFallbackQuant = "Q5_K_M";
constexpr std::string_view kUnknownSize = "未知大小";

// "{}/{}": the folder address without its trailing slashes, then the file.
std::string file_url(std::string_view folder, std::string_view filename) {
    while (folder.ends_with('/')) folder.remove_suffix(1);
    // Folder "a//" and file "m.bin" give "a/m.bin".
    return fmt::format("{}/{}", folder, filename);
}

// With a null file the source's address is passed on unchanged; a model without sources gives an
// empty list.
std::vector<presets::DownloadSourceInfo> sources(const CatalogModel& model, const CatalogFile* file) {
    std::vector<presets::DownloadSourceInfo> out;
    if (!model.download_urls) return out;
    for (const DownloadSource& source : *model.download_urls) {
        out.push_back({source.name, file != nullptr ? file_url(source.url, file->filename) : source.url,
                       source.is_china_accessible, source.priority});
    }
    return out;
}

// 85 becomes 0.85; an absent score stays absent rather than becoming zero.
std::optional<float> score(const std::optional<std::uint32_t>& percent) {
    if (!percent) return std::nullopt;
    return static_cast<float>(*percent) / 100.0f;
}

}  // namespace

std::vector<QuantVariant> CatalogModel::get_quant_variants() const {
    std::vector<QuantVariant> out;
    if (!files) return out;
    for (const CatalogFile& file : *files) {
        // Without default_quant no variant is recommended, although to_preset still picks a file.
        out.push_back({file.quant, file.filename, file.size_bytes, default_quant && *default_quant == file.quant});
    }
    return out;
}

presets::ModelPreset CatalogModel::to_preset() const {
    presets::AsrPresetFields fields{
        .id = id,
        .name = name,
        .size = {},
        .download_urls = {},
        .languages = languages,
        .description = description,
        .supports_auto_detect = capabilities.lang_detect,
        .supports_streaming = capabilities.streaming,
        .supports_translation = capabilities.translate,
        .accuracy_score = score(accuracy_score),
        .speed_score = score(speed_score),
    };
    if (files && !files->empty()) {
        // The fallback replaces a missing default_quant, not an unmatched one: if the named quant
        // is not among the files, the first file stays chosen.
        const std::string_view wanted = default_quant ? std::string_view(*default_quant) : kFallbackQuant;
        const CatalogFile* chosen = &files->front();
        for (const CatalogFile& file : *files) {
            if (file.quant == wanted) {
                chosen = &file;
                break;
            }
        }
        // Whole units of 1048576 bytes, rounded down: 1572864 bytes show as "1MB".
        fields.size = fmt::format("{}MB", chosen->size_bytes / 1048576);
        fields.download_urls = sources(*this, chosen);
        return presets::ModelPreset::asr_preset_with_filename(std::move(fields), std::nullopt, chosen->filename,
                                                              chosen->quant);
    }
    // Reached with an empty file list as well as with none; the preset then carries no file name.
    fields.size = size ? *size : std::string(kUnknownSize);
    fields.download_urls = sources(*this, nullptr);
    return presets::ModelPreset::asr_preset(std::move(fields));
}

utils::Result<std::vector<CatalogModel>> parse_catalog(std::string_view text) {
    auto root = json::from_text<CatalogRoot>(text);
    if (!root) return std::move(root).take_error();
    return std::move(root->models);
}

std::vector<CatalogModel> load_catalog(std::string_view text) {
    auto models = parse_catalog(text);
    if (!models) {
        // The text is part of the program: a failure here is a defect of the build.
        const std::string message = "catalog.json should be valid JSON: " + models.error();
        spdlog::critical("{}", message);
        std::fprintf(stderr, "%s\n", message.c_str());
        // abort runs no destructors or exit handlers, so the message is written out beforehand.
        std::abort();
    }
    return std::move(*models);
}

const std::vector<CatalogModel>& Catalog::models() const {
    // The list belongs to the function, not the object, so all Catalog values share it and
    // references to it hold until static destruction.
    static const std::vector<CatalogModel> models = load_catalog(resource::catalog_text());
    return models;
}

// The result points into the shared list, so callers must not free it. Each call scans from the
// front and lower-cases the ids it passes.
const CatalogModel* find_model(std::string_view id) {
    const std::string wanted = utils::to_lower(id);
    for (const CatalogModel& model : CATALOG) {
        if (utils::to_lower(model.id) == wanted) return &model;
    }
    return nullptr;
}

}  // namespace catalog
