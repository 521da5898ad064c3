/*
 * Resolves model ids to file paths and tells whether a model is present. The three functions that
 * return a path each pass the id through check_model_id before joining it to a folder. A speech id
 * is matched against a fresh scan, then the catalogue, and ends in the folder lookup of
 * get_model_path. The presence check and present_file pick their entry with the same entry_for,
 * which keeps "is it there" and "where is it" on one entry. Nothing is stored here; the one shared
 * object is the caller's model list cache, read under its lock.
 */
#include "models/model_path.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "catalog/asr.h"
#include "catalog/presets.h"
#include "downloads/download.h"
#include "json/codec.h"
#include "models/asr_scanner.h"
#include "paths/paths.h"
#include "tonvera/text.h"
#include "utils/quant.h"
#include "utils/text.h"

namespace utils::downloader {

namespace fs = std::filesystem;
using presets::ModelPreset;

namespace {

// A folder counts as well as a file, and a symbolic link is followed, so a link whose target is
// gone counts as absent.
bool path_exists(const fs::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

// Stricter than path_exists: after following links the target must be a regular file, so a folder
// named like a model is passed over.
bool is_file(const fs::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string path_text(const fs::path& path) { return tonvera::text::from_utf8_lossy(path.native()); }

// The first of the custom folders and the shipped models folder that holds
// file_name as a file directly inside it.
std::optional<fs::path> find_in_custom_dirs(const std::string& file_name) {
    // A settings error is only logged; the search goes on with whatever folders were returned
    // alongside it.
    const presets::asr_scanner::ExtraModelDirs extra = presets::asr_scanner::extra_model_dirs();
    if (extra.settings_error) spdlog::warn("[find_in_custom_dirs] 加载配置失败: {}", *extra.settings_error);
    spdlog::debug("[find_in_custom_dirs] 自定义目录列表: {}", json::to_compact(extra.dirs));
    spdlog::debug("[find_in_custom_dirs] 查找: file_name={}, is_file={}", file_name, true);
    // List order is the priority: when two folders hold the same file name, the earlier folder
    // wins.
    for (const std::string& dir : extra.dirs) {
        const fs::path candidate = fs::path(dir) / file_name;
        spdlog::debug("[find_in_custom_dirs] 检查路径: {}", path_text(candidate));
        if (is_file(candidate)) {
            spdlog::info("[find_in_custom_dirs] ✓ 找到文件: {}", path_text(candidate));
            return candidate;
        }
        spdlog::debug("[find_in_custom_dirs] 不是文件或不存在: {}", path_text(candidate));
    }
    spdlog::warn("[find_in_custom_dirs] 所有自定义目录中均未找到: {}", file_name);
    return std::nullopt;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return utils::to_upper_ascii(a) == utils::to_upper_ascii(b);
}

// The scanned entry the presence check accepts for the id: its base id
// matches ignoring case.
const ModelPreset* entry_for(const std::vector<ModelPreset>& listed, std::string_view model_id) {
    // The quantisation part is dropped and both sides are lower-cased, so ids that differ in
    // letter case or quantisation reach the same entry. The pointer returned points into listed,
    // and is valid only while that vector lives unchanged.
    const std::string base_id = utils::to_lower(utils::get_base_model_id(model_id));
    const auto entry = std::find_if(listed.begin(), listed.end(),
                                    [&](const ModelPreset& p) { return utils::to_lower(p.id) == base_id; });
    return entry == listed.end() ? nullptr : &*entry;
}

// The file the presence check counts for the id: the path of the id's
// quantisation, or the entry's best file when the id names none.
std::optional<std::string> present_file(const std::vector<ModelPreset>& listed, std::string_view model_id) {
    const ModelPreset* entry = entry_for(listed, model_id);
    if (entry == nullptr) return std::nullopt;
    const std::optional<std::string> quant = utils::quant::extract_quant_suffix(model_id);
    // Without a quantisation in the id, an empty downloaded_quants means not present, even if the
    // entry carries a path. This mirrors the test in check_model_available_with_cache; change both
    // together.
    if (!quant) return entry->downloaded_quants.empty() ? std::nullopt : entry->path;
    // Letter case is ignored here, so an asked "q4_k_m" matches a listed "Q4_K_M". A quantisation
    // that is not listed gives nothing; another quantisation's file is never substituted.
    for (const auto& [listed_quant, path] : entry->quant_paths) {
        if (equals_ignoring_ascii_case(listed_quant, *quant)) return path;
    }
    return std::nullopt;
}

}  // namespace

utils::Result<void> check_model_id(std::string_view model_id) {
    // The ".." test covers the whole text, not just a path component, so "a..b" is refused too.
    const bool plain = is_plain_name(model_id) && model_id.find("..") == std::string_view::npos;
    if (plain) return {};
    // The id may hold bytes that are not valid UTF-8, hence the lossy conversion before it goes
    // into the message.
    return utils::fail(fmt::format("Invalid model id \"{}\": a model id must be a plain file name "
                                   "(no path separator, no \"..\")",
                                   tonvera::text::from_utf8_lossy(model_id)));
}

utils::Result<fs::path> get_model_path(std::string_view model_id, std::string_view backend) {
    if (auto checked = check_model_id(model_id); !checked) return std::move(checked).take_error();
    auto models = paths::models_dir();
    if (!models) return std::move(models).take_error();
    spdlog::debug("[get_model_path] 开始查找: model_id={}, backend={}, storage_dir={}", model_id, backend,
                  path_text(*models));

    std::string file_name;
    // An id that already carries an extension is used as it stands, which keeps "x.bin" from
    // becoming "x.bin.gguf".
    if (model_id.ends_with(".gguf") || model_id.ends_with(".bin")) {
        spdlog::debug("[get_model_path] 模型ID已包含扩展名: {}", model_id);
        file_name = std::string(model_id);
    } else {
        const std::string gguf = fmt::format("{}.gguf", model_id);
        const std::string bin = fmt::format("{}.bin", model_id);
        spdlog::debug("[get_model_path] 尝试默认目录: gguf={}, bin={}", path_text(*models / gguf),
                      path_text(*models / bin));
        // The .gguf name is tried first, so with both x.gguf and x.bin in the models folder the id
        // "x" gives x.gguf. With neither there, the .gguf name is kept, and the custom folders are
        // then searched for that name alone.
        if (path_exists(*models / gguf)) {
            spdlog::debug("[get_model_path] 默认目录找到.gguf文件");
            file_name = gguf;
        } else if (path_exists(*models / bin)) {
            spdlog::debug("[get_model_path] 默认目录找到.bin文件");
            file_name = bin;
        } else {
            spdlog::debug("[get_model_path] 默认目录未找到文件，使用.gguf扩展名");
            file_name = gguf;
        }
    }

    const fs::path in_models = *models / file_name;
    spdlog::debug("[get_model_path] 检查默认路径: {}", path_text(in_models));
    if (path_exists(in_models)) {
        spdlog::info("[get_model_path] ✓ 在默认目录找到模型: {}", path_text(in_models));
        return in_models;
    }
    spdlog::debug("[get_model_path] 默认目录未找到，检查自定义目录...");
    if (auto found = find_in_custom_dirs(file_name)) {
        spdlog::info("[get_model_path] ✓ 在自定义目录找到模型: {}", path_text(*found));
        return *found;
    }
    spdlog::warn("[get_model_path] 未找到模型文件: {}, 返回默认路径（不存在）", file_name);
    // Still a success although no file is there: the path tells where the model would go. Callers
    // that need the file must check for it themselves.
    return in_models;
}

// The extension is always appended, so the id is expected without it. Asking for the path also
// creates the language-model folder when it is absent, through paths::llm_models_dir.
utils::Result<fs::path> get_llm_model_path(std::string_view model_id) {
    if (auto checked = check_model_id(model_id); !checked) return std::move(checked).take_error();
    auto folder = paths::llm_models_dir();
    if (!folder) return std::move(folder).take_error();
    return *folder / fmt::format("{}.gguf", model_id);
}

utils::Result<fs::path> get_model_path_from_preset(std::string_view model_id) {
    if (auto checked = check_model_id(model_id); !checked) return std::move(checked).take_error();
    const std::vector<ModelPreset> scanned = presets::asr_scanner::scan_available_asr_models();
    // An exact, case-sensitive match comes first, so an entry listed under precisely this id wins
    // over the looser base-id match below.
    const auto entry =
        std::find_if(scanned.begin(), scanned.end(), [&](const ModelPreset& p) { return p.id == model_id; });
    if (entry != scanned.end()) {
        // The scanned path is preferred because it can lie outside the models folder, while a bare
        // filename can only be joined to that folder. An entry with neither falls through to the
        // next steps.
        if (entry->path) {
            spdlog::debug("[get_model_path_from_preset] 使用扫描结果的 path: {}", *entry->path);
            return fs::path(*entry->path);
        }
        if (entry->filename) {
            auto models = paths::models_dir();
            if (!models) return std::move(models).take_error();
            spdlog::debug("[get_model_path_from_preset] 使用扫描结果的 filename: {}", *entry->filename);
            return *models / *entry->filename;
        }
    }
    // An id the presence check finds (another letter case, a file-level id,
    // a file deep in a custom folder) resolves to the file it found.
    if (const std::optional<std::string> present = present_file(scanned, model_id)) {
        spdlog::debug("[get_model_path_from_preset] 使用扫描结果的 path: {}", *present);
        return fs::path(*present);
    }
    // Reached when the scan yielded no file for the id, typically a model not downloaded yet; the
    // joined path is not checked for existence. A preset without a filename ends the loop and
    // leaves the id to get_model_path.
    for (const ModelPreset& preset : presets::asr::get_asr_presets()) {
        if (preset.id != model_id) continue;
        if (preset.filename) {
            auto models = paths::models_dir();
            if (!models) return std::move(models).take_error();
            spdlog::debug("[get_model_path_from_preset] 使用 catalog 预设的 filename: {}", *preset.filename);
            return *models / *preset.filename;
        }
        break;
    }
    spdlog::debug("[get_model_path_from_preset] Fallback 到 get_model_path: model_id={}, backend={}", model_id,
                  kDefaultBackend);
    return get_model_path(model_id, kDefaultBackend);
}

bool check_model_available_with_cache(std::string_view model_id, std::optional<std::string_view> backend,
                                      locks::Mutex<config::AsrModelsCache>* cache) {
    (void)backend;  // every back end looks in the same folders
    // Language models are not part of the speech scan, so they are settled here by their file
    // alone. A refused id or an unavailable folder gives false rather than an error.
    if (presets::is_llm_model(model_id)) {
        auto path = get_llm_model_path(model_id);
        return path && path_exists(*path);
    }
    std::optional<std::vector<ModelPreset>> listed;
    if (cache != nullptr) {
        // The guard lives only inside this block, so the scan further down runs without the lock
        // and does not hold up other users of the cache.
        auto held = cache->lock();
        if (!held) {
            spdlog::warn("[check_model_available] Failed to lock cache, scanning models...");
        } else if ((*held)->is_valid()) {
            spdlog::debug("[check_model_available] Using cached model list ({} models)", (*held)->models.size());
            // The list is copied because entry_for returns a pointer into it, which must stay
            // valid after the lock is released.
            listed = (*held)->models;
        } else {
            spdlog::debug("[check_model_available] Cache invalid, scanning models...");
        }
    }
    // Covers three cases: no cache given, a lock that failed, and a cache that is no longer valid.
    // An empty but valid cached list does not trigger a scan, since listed is set by then.
    if (!listed) listed = presets::asr_scanner::scan_available_asr_models();

    const ModelPreset* entry = entry_for(*listed, model_id);
    if (entry == nullptr) return false;
    const std::optional<std::string> quant = utils::quant::extract_quant_suffix(model_id);
    if (!quant) return !entry->downloaded_quants.empty();
    // Reads downloaded_quants, while present_file reads quant_paths. The two agree on a
    // quantisation only as long as the scanner lists it in both.
    return std::any_of(entry->downloaded_quants.begin(), entry->downloaded_quants.end(),
                       [&](const std::string& q) { return equals_ignoring_ascii_case(q, *quant); });
}

}  // namespace utils::downloader
