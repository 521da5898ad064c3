#pragma once
// The catalogue of downloadable speech models built into the program
// (catalog.json), parsed once on first use and read-only afterwards.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "catalog/presets.h"
#include "json/codec.h"
#include "utils/result.h"

namespace catalog {

struct CatalogCapabilities {
    bool streaming = false;    // can recognise a live stream
    bool translate = false;
    bool lang_detect = false;  // detects the spoken language
};

// One hub that holds a model's files.
struct DownloadSource {
    std::string name;
    std::string url;  // the model's folder on the hub
    bool is_china_accessible = false;
    std::uint8_t priority = 0;  // downloader ordering key
};

// One downloadable quantisation of a model.
struct CatalogFile {
    std::string filename;
    std::string quant;  // as written ("Q8_0")
    std::uint64_t size_bytes = 0;
};

// What the model list sends to the pages for each file of a model.
struct QuantVariant {
    std::string quant;
    std::string filename;
    std::uint64_t size_bytes = 0;
    bool is_recommended = false;
};

struct CatalogModel {
    std::string id;  // as written; look-ups ignore case
    std::string name;
    std::optional<std::string> architecture;
    std::optional<std::string> backend;  // "LLM" marks a model that is no speech model
    std::vector<std::string> languages;
    CatalogCapabilities capabilities;
    std::optional<std::uint32_t> speed_score;     // 0-100
    std::optional<std::uint32_t> accuracy_score;  // 0-100
    std::optional<std::string> description;
    std::optional<std::string> size;  // size text of a model without files
    std::optional<std::vector<DownloadSource>> download_urls;
    std::optional<std::vector<CatalogFile>> files;
    std::optional<std::string> default_quant;

    // One variant per file, in file order; recommended is the file whose
    // quant equals default_quant exactly.
    std::vector<QuantVariant> get_quant_variants() const;

    // The speech preset of the model: its default_quant file (or Q5_K_M, or
    // the first file) with the hub urls completed by the file name.
    presets::ModelPreset to_preset() const;
};

struct CatalogRoot {
    std::vector<CatalogModel> models;
};

// Parses a catalogue text with the codec's strict rules.
utils::Result<std::vector<CatalogModel>> parse_catalog(std::string_view text);

// parse_catalog, or the end of the process with
// "catalog.json should be valid JSON: <reason>" when the text does not parse.
std::vector<CatalogModel> load_catalog(std::string_view text);

// The built-in models in catalogue order. The first access parses the
// resource; callers meanwhile wait, later ones read without a lock.
class Catalog {
public:
    const std::vector<CatalogModel>& models() const;
    std::vector<CatalogModel>::const_iterator begin() const { return models().begin(); }
    std::vector<CatalogModel>::const_iterator end() const { return models().end(); }
    std::size_t size() const { return models().size(); }
    const CatalogModel& operator[](std::size_t index) const { return models()[index]; }
};

inline constexpr Catalog CATALOG{};

// The first catalogue model whose id equals `id` ignoring case (full
// Unicode lower case, no other normalisation); null when there is none.
const CatalogModel* find_model(std::string_view id);

}  // namespace catalog

template <>
struct json::Record<catalog::CatalogCapabilities> {
    using T = catalog::CatalogCapabilities;
    static constexpr std::string_view expecting = "struct CatalogCapabilities";
    static constexpr auto fields = std::tuple{
        json::field("streaming", &T::streaming),
        json::field("translate", &T::translate),
        json::field("lang_detect", &T::lang_detect),
    };
};

template <>
struct json::Record<catalog::DownloadSource> {
    using T = catalog::DownloadSource;
    static constexpr std::string_view expecting = "struct DownloadSource";
    static constexpr auto fields = std::tuple{
        json::field("name", &T::name),
        json::field("url", &T::url),
        json::field("is_china_accessible", &T::is_china_accessible),
        json::field("priority", &T::priority),
    };
};

template <>
struct json::Record<catalog::CatalogFile> {
    using T = catalog::CatalogFile;
    static constexpr std::string_view expecting = "struct CatalogFile";
    static constexpr auto fields = std::tuple{
        json::field("filename", &T::filename),
        json::field("quant", &T::quant),
        json::field("size_bytes", &T::size_bytes),
    };
};

// Written only (camelCase keys).
template <>
struct json::Record<catalog::QuantVariant> {
    using T = catalog::QuantVariant;
    static constexpr std::string_view expecting = "struct QuantVariant";
    static constexpr auto fields = std::tuple{
        json::field("quant", &T::quant),
        json::field("filename", &T::filename),
        json::field("sizeBytes", &T::size_bytes),
        json::field("isRecommended", &T::is_recommended),
    };
};

template <>
struct json::Record<catalog::CatalogModel> {
    using T = catalog::CatalogModel;
    static constexpr std::string_view expecting = "struct CatalogModel";
    static constexpr auto fields = std::tuple{
        json::field("id", &T::id),
        json::field("name", &T::name),
        json::field("architecture", &T::architecture),
        json::field("backend", &T::backend),
        json::field("languages", &T::languages),
        json::field("capabilities", &T::capabilities),
        json::field("speed_score", &T::speed_score),
        json::field("accuracy_score", &T::accuracy_score),
        json::field("description", &T::description),
        json::field("size", &T::size),
        json::field("download_urls", &T::download_urls),
        json::field("files", &T::files),
        json::field("default_quant", &T::default_quant),
    };
};

template <>
struct json::Record<catalog::CatalogRoot> {
    using T = catalog::CatalogRoot;
    static constexpr std::string_view expecting = "struct CatalogRoot";
    static constexpr auto fields = std::tuple{
        json::field("models", &T::models),
    };
};
