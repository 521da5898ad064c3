/*
 * Turns model files on disk into a ranked preset list. scan_available_asr_models walks the models
 * folder and then the extra folders; in each, the recursive walk hands .gguf and .bin files to
 * scan_gguf_model, which blends the file name, the GGUF head and the catalogue into a one-file
 * preset. scan_single_directory then folds files with the same base id into one entry, and
 * add_folder_presets folds the folders together. Quantisation rank decides at both levels and ties
 * go to whatever was met first, so folder order matters.
 */
#include "models/asr_scanner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "backends/gguf_capabilities.h"
#include "catalog/asr.h"
#include "config/settings.h"
#include "json/codec.h"
#include "paths/paths.h"
#include "tonvera/text.h"
#include "utils/quant.h"
#include "utils/text.h"

namespace presets::asr_scanner {

namespace fs = std::filesystem;
using backends::gguf_capabilities::GgufCapabilities;

namespace {

constexpr std::string_view kUnknownSize = "未知大小";

std::string path_text(const fs::path& path) { return tonvera::text::from_utf8_lossy(path.native()); }

std::string show(const std::optional<std::string>& quant) { return quant ? *quant : "N/A"; }

std::string show(std::optional<bool> flag) { return flag ? (*flag ? "true" : "false") : "none"; }

// No quantisation ranks 0, the lowest value the type holds, so a file without one never sorts
// ahead of a file with one.
std::uint8_t priority_of(const std::optional<std::string>& quant) {
    return quant ? utils::quant::quant_priority(*quant) : 0;
}

// Paths equal component by component, ignoring repeated separators, a
// trailing separator and "." steps; links are not resolved.
bool same_folder(const fs::path& a, const fs::path& b) {
    const auto steps = [](const fs::path& path) {
        std::vector<std::string> out;
        for (const fs::path& step : path) {
            // A trailing separator yields an empty step, dropped here, so "/m//asr/" and
            // "/m/./asr" both become "/", "m", "asr". A leading "." is kept: "./asr" and "asr"
            // count as different folders. ".." is not folded either, so "/m/x/../asr" differs from
            // "/m/asr".
            if (step.empty() || (step == "." && !out.empty())) continue;
            out.push_back(step.native());
        }
        return out;
    };
    return steps(a) == steps(b);
}

// "sense-voice" -> "Sense Voice".
std::string title_of(const std::string& base_id) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t hyphen = base_id.find('-', start);
        if (start > 0) out += ' ';
        // For "sense-voice" the first hyphen is at 5, giving substr(0, 5), and start moves to 6.
        // The second find returns npos; npos - start is a huge count that substr cuts to the rest
        // of the string, so the last word needs no special case.
        out += utils::capitalize(std::string_view(base_id).substr(start, hyphen - start));
        if (hyphen == std::string::npos) break;
        start = hyphen + 1;
    }
    return out;
}

// A flag from the file's head, else the catalogue's, else the family default.
std::optional<bool> pick_flag(std::optional<bool> probed, std::optional<bool> catalogue,
                              const GgufCapabilities& caps,
                              std::optional<bool> (*family_default)(const std::string&), std::string_view label,
                              const std::string& stem) {
    // Presence is tested, not the value: a probed false beats a catalogue true. The family default
    // is asked last and needs the architecture, so without one the flag stays unknown rather than
    // false.
    if (probed) return probed;
    if (catalogue) return catalogue;
    if (!caps.architecture) return std::nullopt;
    const std::optional<bool> fallback = family_default(*caps.architecture);
    if (fallback) spdlog::debug("[Scanner] {} 使用架构默认值: {}={}", stem, label, *fallback);
    return fallback;
}

// Adds the quantisations and paths of `other` that `kept` lacks; the list
// stays best first and the kept entry's own paths win.
void merge_quants(ModelPreset& kept, const ModelPreset& other) {
    for (const std::string& quant : other.downloaded_quants) {
        if (std::find(kept.downloaded_quants.begin(), kept.downloaded_quants.end(), quant) ==
            kept.downloaded_quants.end()) {
            kept.downloaded_quants.push_back(quant);
        }
    }
    // The kept entry's quantisations come first in the list and the stable sort leaves equal ranks
    // in that order, so on a tie the kept entry's own one stays in front and becomes active_quant.
    std::stable_sort(kept.downloaded_quants.begin(), kept.downloaded_quants.end(),
                     [](const std::string& a, const std::string& b) {
                         return utils::quant::quant_priority(a) > utils::quant::quant_priority(b);
                     });
    for (const auto& [quant, path] : other.quant_paths) kept.quant_paths.emplace(quant, path);
    if (!kept.downloaded_quants.empty()) kept.active_quant = kept.downloaded_quants.front();
}

// Puts one extra folder's presets into the result.
std::size_t add_folder_presets(std::vector<ModelPreset> found, std::vector<ModelPreset>& result,
                               std::set<std::string>& known) {
    std::size_t added = 0;
    for (ModelPreset& preset : found) {
        if (known.insert(preset.id).second) {
            result.push_back(std::move(preset));
            ++added;
            continue;
        }
        // A refused insert means the id is already in result, so the search finds an entry and
        // listed is used without an end test. That holds as long as known and result are filled
        // together.
        auto listed = std::find_if(result.begin(), result.end(),
                                   [&](const ModelPreset& entry) { return entry.id == preset.id; });
        // An equal rank, or a missing quantisation on either side, keeps the earlier folder's
        // entry. With rank 5 listed, a found 5 is only merged in, while a found 6 takes over the
        // same position in the list.
        if (preset.quant && listed->quant && priority_of(preset.quant) > priority_of(listed->quant)) {
            spdlog::info("[Scanner] 替换为更高精度版本: {} ({} > {})", preset.id, *preset.quant, *listed->quant);
            // The old entry is merged before it is overwritten; afterwards its quantisations and
            // paths would be gone.
            merge_quants(preset, *listed);
            *listed = std::move(preset);
        } else {
            spdlog::debug("[Scanner] 保留现有版本: {} ({} >= {})", preset.id, show(listed->quant),
                          show(preset.quant));
            merge_quants(*listed, preset);
        }
    }
    return added;
}

}  // namespace

ExtraModelDirs extra_model_dirs() {
    ExtraModelDirs extra;
    auto loaded = config::load_config();
    if (loaded) {
        extra.dirs = loaded->config.custom_asr_model_dirs;
    } else {
        extra.settings_error = loaded.error();
    }
    // Added last, and also when the settings could not be read: the user's folders win ties over
    // the shipped one, and the shipped models stay in the search either way.
    if (const auto bundled = paths::bundled_models_dir()) extra.dirs.push_back(bundled->native());
    return extra;
}

std::vector<ModelPreset> scan_available_asr_models() {
    const ExtraModelDirs extra = extra_model_dirs();
    if (extra.settings_error) spdlog::warn("无法加载配置文件获取自定义模型目录: {}", *extra.settings_error);

    auto models = paths::models_dir();
    if (!models) {
        spdlog::warn("无法获取 ASR 模型存储目录: {}", models.error());
        return {};
    }
    std::vector<ModelPreset> result;
    std::set<std::string> known;
    spdlog::info("扫描默认 ASR 模型目录: {}", path_text(*models));
    for (ModelPreset& preset : scan_single_directory(*models)) {
        known.insert(preset.id);
        result.push_back(std::move(preset));
    }
    spdlog::info("默认目录扫描到 {} 个模型", result.size());

    for (const std::string& dir : extra.dirs) {
        struct stat info{};
        // stat follows links, so a link to a folder is accepted. A bad path is logged and skipped
        // without stopping the folders after it.
        if (::stat(dir.c_str(), &info) != 0) {
            spdlog::warn("自定义 ASR 模型目录不存在: {}", dir);
            continue;
        }
        if (!S_ISDIR(info.st_mode)) {
            spdlog::warn("自定义 ASR 模型路径不是目录: {}", dir);
            continue;
        }
        if (same_folder(dir, *models)) {
            spdlog::debug("自定义目录与默认目录相同，跳过: {}", dir);
            continue;
        }
        spdlog::info("扫描自定义 ASR 模型目录: {}", dir);
        const std::size_t added = add_folder_presets(scan_single_directory(dir), result, known);
        spdlog::info("自定义目录 {} 扫描到 {} 个新模型", dir, added);
    }
    spdlog::info("总共扫描到 {} 个 ASR 模型", result.size());
    return result;
}

std::vector<ModelPreset> scan_single_directory(const fs::path& dir) {
    // The map puts the output in base id order, whatever order the walk found the files in.
    std::map<std::string, std::vector<ModelPreset>> groups;
    for (ModelPreset& preset : scan_single_directory_recursive(dir, 0)) {
        groups[utils::get_base_model_id(preset.id)].push_back(std::move(preset));
    }
    std::vector<ModelPreset> out;
    for (auto& [base_id, group] : groups) {
        // Equal ranks keep the order of the walk, and a directory listing has no defined order, so
        // which of two files of the same quantisation wins can differ between systems. The front
        // file gives the entry its path, size and flags.
        std::stable_sort(group.begin(), group.end(), [](const ModelPreset& a, const ModelPreset& b) {
            return priority_of(a.quant) > priority_of(b.quant);
        });
        // Copied, not moved: the loop below reads the front member's quantisation and path again.
        ModelPreset best = group.front();
        best.downloaded_quants.clear();
        best.quant_paths.clear();
        for (const ModelPreset& member : group) {
            if (member.quant) best.downloaded_quants.push_back(*member.quant);
            if (member.quant && member.path) best.quant_paths.emplace(*member.quant, *member.path);
        }
        best.active_quant = best.downloaded_quants.empty() ? std::nullopt
                                                           : std::optional<std::string>(best.downloaded_quants.front());
        spdlog::debug("[Scanner] 模型 {} 已下载版本: {}, 激活版本: {}, 路径映射: {}", base_id,
                      json::to_compact(best.downloaded_quants), show(best.active_quant),
                      json::to_compact(best.quant_paths));
        out.push_back(std::move(best));
    }
    return out;
}

std::vector<ModelPreset> scan_single_directory_recursive(const fs::path& dir, int depth) {
    struct stat info{};
    if (::stat(dir.c_str(), &info) != 0) {
        spdlog::info("ASR 模型目录不存在: {}", path_text(dir));
        return {};
    }
    std::error_code error;
    // The error_code forms of the constructor and of increment report trouble through error; a
    // range-for would throw on a failed step and lose the files already found.
    fs::directory_iterator entries(dir, error);
    if (error) {
        spdlog::warn("无法读取 ASR 模型目录 {}: {}", path_text(dir), error.message());
        return {};
    }
    const std::vector<ModelPreset> catalog_presets = asr::get_asr_presets();
    std::vector<ModelPreset> out;
    // An entry that fails to read ends the listing there.
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) break;
        const fs::path path = entries->path();
        std::error_code kind_error;
        // Both kind tests follow links and answer false on an error, so an entry that cannot be
        // examined is passed over.
        if (fs::is_regular_file(path, kind_error)) {
            const std::string extension = path.extension().native();
            if (extension == ".gguf" || extension == ".bin") {
                if (auto preset = scan_gguf_model(path, catalog_presets)) out.push_back(std::move(*preset));
            }
        } else if (fs::is_directory(path, kind_error) && depth < kMaxScanDepth) {
            // Depth 0 walks its folders at 1, those walk theirs at 2, and a folder at 2 lists only
            // its files. The limit also ends a loop made by a link back to a parent folder.
            for (ModelPreset& preset : scan_single_directory_recursive(path, depth + 1)) {
                out.push_back(std::move(preset));
            }
        }
    }
    return out;
}

std::optional<ModelPreset> scan_gguf_model(const fs::path& path, const std::vector<ModelPreset>& catalog_presets) {
    const std::string raw_name = path.filename().native();
    // A name that is not valid UTF-8 is replaced by one without a quantisation, so the file is
    // turned away before its head is read.
    const std::string name = raw_name.empty() || !utils::is_valid_utf8(raw_name) ? "unknown" : raw_name;
    std::optional<std::string> quant = utils::quant::extract_quant_from_filename(name);
    if (!quant) return std::nullopt;
    // A quantisation was found, so the name ends in ".gguf" or ".bin".
    const std::string stem = name.substr(0, name.rfind('.'));
    const std::string base_id = utils::get_base_model_id(stem);
    const GgufCapabilities caps = backends::gguf_capabilities::probe_gguf_capabilities(path);
    // Matched on the base id, so all quantisations of a model share one catalogue entry; presets
    // without a back end are passed over.
    const auto catalogue = std::find_if(catalog_presets.begin(), catalog_presets.end(), [&](const ModelPreset& p) {
        return p.backend.has_value() && utils::get_base_model_id(p.id) == base_id;
    });
    const ModelPreset* from_catalogue = catalogue != catalog_presets.end() ? &*catalogue : nullptr;

    std::optional<std::uint64_t> size_bytes;
    if (struct stat info{}; ::stat(path.c_str(), &info) == 0) size_bytes = static_cast<std::uint64_t>(info.st_size);

    std::vector<std::string> languages;
    // A language list in the head is taken even when it is empty; the catalogue, and then Chinese
    // and English, serve only when the head has none.
    if (caps.languages) {
        languages = *caps.languages;
    } else {
        spdlog::warn("[Scanner] GGUF 缺少语言信息，尝试使用预设 fallback: {}", stem);
        if (from_catalogue != nullptr) {
            languages = from_catalogue->languages;
        } else {
            spdlog::warn("[Scanner] 预设也缺少语言信息，使用默认值: {}", stem);
            languages = {"zh", "en"};
        }
    }
    const auto catalogue_flag = [&](std::optional<bool> ModelPreset::*flag) {
        return from_catalogue != nullptr ? from_catalogue->*flag : std::nullopt;
    };
    const std::optional<bool> lang_detect =
        pick_flag(caps.supports_lang_detect, catalogue_flag(&ModelPreset::supports_auto_detect), caps,
                  backends::gguf_capabilities::get_default_lang_detect, "lang_detect", stem);
    const std::optional<bool> streaming =
        pick_flag(caps.supports_streaming, catalogue_flag(&ModelPreset::supports_streaming), caps,
                  backends::gguf_capabilities::get_default_streaming, "streaming", stem);
    const std::optional<bool> translation =
        pick_flag(caps.supports_translation, catalogue_flag(&ModelPreset::supports_translation), caps,
                  backends::gguf_capabilities::get_default_translation, "translation", stem);
    spdlog::debug("[Scanner] 模型 {} 能力: languages={}, streaming={}, detect={}, translate={}", stem,
                  json::to_compact(languages), show(streaming), show(lang_detect), show(translation));

    AsrPresetFields fields{
        .id = base_id,
        .languages = std::move(languages),
        .supports_auto_detect = lang_detect,
        .supports_streaming = streaming,
        .supports_translation = translation,
    };
    // Whole mebibytes, rounded down: 1,572,864 bytes read "1MB" and a file under 1,048,576 bytes
    // reads "0MB".
    const std::optional<std::string> size_text =
        size_bytes ? std::optional<std::string>(fmt::format("{}MB", *size_bytes / 1048576)) : std::nullopt;
    if (from_catalogue != nullptr) {
        fields.name = from_catalogue->name;
        fields.size = size_text ? *size_text : from_catalogue->size;
        fields.download_urls = from_catalogue->download_urls;
        fields.description = from_catalogue->description;
        fields.accuracy_score = from_catalogue->accuracy_score;
        fields.speed_score = from_catalogue->speed_score;
    } else {
        fields.name = title_of(base_id);
        fields.size = size_text ? *size_text : std::string(kUnknownSize);
        if (!caps.architecture) {
            fields.description = "用户自定义 GGUF 模型";
        } else {
            fields.description = fmt::format("{}GGUF 模型，{}", caps.display_name(),
                                             caps.supports_streaming.value_or(false) ? "支持流式转录" : "批量转录");
        }
    }
    return ModelPreset::asr_preset_with_filename(std::move(fields), path_text(path), name, std::move(quant));
}

}  // namespace presets::asr_scanner
