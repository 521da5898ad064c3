/*
 * Loads speech models on demand, keeps them in memory by id and drops them again. An id from the
 * settings goes through get_model_config, which looks in the disk scan and then the catalogue, and
 * preset_to_model turns the match into a checked file path; load_model passes that path to the
 * loader and files the result in models_. The map and its callers share each model, so erasing an
 * entry frees it only once the last caller lets go. The loader, clock and model sources can be
 * replaced through the options.
 */
#include "models/model_manager.h"

#include <spdlog/spdlog.h>

#include <system_error>
#include <utility>

#include "backends/tonvera_backend.h"
#include "catalog/asr.h"
#include "models/asr_scanner.h"
#include "models/model_path.h"
#include "paths/paths.h"
#include "tonvera/text.h"
#include "utils/quant.h"
#include "utils/text.h"

namespace model_manager {

namespace fs = std::filesystem;
using backends::gguf_capabilities::GgufCapabilities;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// For log lines only: the items zh and en give ["zh", "en"], and an empty list gives []. Quotes
// inside an item are not escaped.
std::string join(const std::vector<std::string>& items) {
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += ", ";
        text += '"' + items[i] + '"';
    }
    return text + "]";
}

template <class T>
std::string show(const std::optional<T>& value) {
    if (!value) return "None";
    if constexpr (std::is_same_v<T, bool>) {
        return *value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return *value;
    } else {
        return join(*value);
    }
}

std::optional<presets::ModelPreset> first_match(const std::vector<presets::ModelPreset>& presets,
                                                const std::string& base_id) {
    for (const auto& preset : presets) {
        if (utils::to_lower(preset.id) == base_id) return preset;
    }
    return std::nullopt;
}

std::function<utils::Result<fs::path>(std::string_view, std::string_view)> resolver_of(const ModelSources& sources) {
    if (sources.model_path) return sources.model_path;
    return utils::downloader::get_model_path;
}

// Builds the id that models are stored and looked up under: model_id "base" with quantization "q4"
// gives "base-q4", without one just "base". get_model_config takes the two parts apart again.
std::string file_level_id(const config::ModelRef& ref) {
    if (ref.quantization) return ref.model_id + "-" + *ref.quantization;
    return ref.model_id;
}

}  // namespace

Loader tonvera_loader() {
    return [](const fs::path& path, const SettingsHandle& settings) -> utils::Result<LoadedBackend> {
        auto backend = backends::tonvera::TonveraBackend::new_with_config(path, settings,
                                                                           ::tonvera::types::Backend::Auto, 0);
        if (!backend) return std::move(backend).take_error();
        std::shared_ptr<backends::tonvera::TonveraBackend> shared = std::move(backend.value());
        // shared is copied into the variant, not moved, since the capabilities and the memory
        // estimate are read through it right after.
        LoadedBackend loaded{BackendEnum(BackendEnum::Tonvera{shared}), shared->capabilities(),
                             shared->estimated_memory_mb()};
        return loaded;
    };
}

// Finds the preset's file in a fixed order: the path stored for the asked quantisation, else the
// preset's own path, else the resolver when there is no file name, else that name under the models
// folder. The path must lead to an existing regular file, so a preset that is not downloaded gives
// nullopt instead of a model with a dead path.
std::optional<config::Model> preset_to_model(const presets::ModelPreset& preset,
                                             const std::optional<std::string>& quant_override,
                                             const ModelSources& sources) {
    if (preset.model_type != presets::ModelType::Asr) {
        spdlog::debug("[preset_to_model] 非ASR模型，跳过: {}", preset.id);
        return std::nullopt;
    }
    if (!preset.backend) return std::nullopt;
    spdlog::debug("[preset_to_model] 开始查找模型: id={}, backend={}, quant_override={}", preset.id, "tonvera",
                  show(quant_override));

    fs::path path;
    if (quant_override) {
        auto found = preset.quant_paths.find(*quant_override);
        // A quantisation that was asked for is not swapped for another: without its path the
        // result is empty, even if preset.path names a usable file.
        if (found == preset.quant_paths.end()) {
            spdlog::warn("[preset_to_model] 指定精度的模型文件不存在: {} ({})", preset.id, *quant_override);
            return std::nullopt;
        }
        spdlog::debug("[preset_to_model] 使用 quant_paths[{}]: {}", *quant_override, found->second);
        path = found->second;
    } else if (preset.path) {
        spdlog::debug("[find_model_path_fallback] 使用 preset.path: {}", *preset.path);
        path = *preset.path;
    } else if (!preset.filename) {
        auto resolved = resolver_of(sources)(preset.id, "tonvera");
        if (!resolved) return std::nullopt;
        spdlog::debug("[find_model_path_fallback] get_model_path 返回: {}", resolved->string());
        path = *resolved;
    } else {
        auto models = paths::models_dir();
        if (!models) return std::nullopt;
        path = *models / *preset.filename;
        spdlog::debug("[find_model_path_fallback] 使用 preset.filename: {}", path.string());
    }

    std::error_code error;
    const bool exists = fs::exists(path, error);
    const bool is_file = fs::is_regular_file(path, error);
    spdlog::debug("[preset_to_model] GGUF验证: path={}, exists={}, is_file={}", path.string(), exists, is_file);
    if (!exists || !is_file) {
        spdlog::warn("[preset_to_model] 模型路径验证失败: id={}, path={}", preset.id, path.string());
        return std::nullopt;
    }
    spdlog::info("[preset_to_model] ✓ 找到有效模型: {} -> {}", preset.id, path.string());
    config::Model model;
    model.id = preset.id;
    model.name = preset.name;
    model.backend = backends::BackendType::Tonvera;
    model.size = preset.size;
    model.downloaded = true;
    model.path = ::tonvera::text::from_utf8_lossy(path.string());
    model.download_urls = preset.download_urls;
    model.languages = preset.languages;
    model.description = preset.description;
    model.supports_auto_detect = preset.supports_auto_detect.value_or(false);
    model.default_language = "auto";
    return model;
}

// Adds up the bytes of the files below dir, subfolders included. Entries whose status or size
// cannot be read add nothing, and a folder that cannot be opened counts 0.
std::uint64_t calc_dir_size(const fs::path& dir) {
    std::uint64_t total = 0;
    std::error_code error;
    fs::directory_iterator entries(dir, error);
    if (error) return 0;
    for (const auto& entry : entries) {
        std::error_code entry_error;
        // symlink_status looks at the link itself, so a link to a folder is not walked; following
        // it could count a tree twice or never end.
        const auto status = entry.symlink_status(entry_error);
        if (entry_error) continue;
        if (fs::is_directory(status)) {
            total += calc_dir_size(entry.path());
        } else {
            const auto size = entry.file_size(entry_error);
            if (!entry_error) total += size;
        }
    }
    return total;
}

ModelManager::ModelManager(SettingsHandle settings, Options options)
    : settings_(std::move(settings)),
      loader_(options.loader ? std::move(options.loader) : tonvera_loader()),
      clock_(options.clock ? std::move(options.clock) : WallClock([] { return std::chrono::system_clock::now(); })),
      sources_(std::move(options.sources)) {
    // Empty sources get the real catalogue, scan and path lookup, so the methods below call
    // sources_ without testing for empty functions.
    if (!sources_.catalogue) sources_.catalogue = presets::asr::get_asr_presets;
    if (!sources_.scan) sources_.scan = presets::asr_scanner::scan_available_asr_models;
    if (!sources_.model_path) sources_.model_path = utils::downloader::get_model_path;
}

utils::Result<std::string> ModelManager::get_global_asr_model() const {
    auto settings = settings_->lock();
    if (!settings) return std::move(settings).take_error();
    return file_level_id((*settings)->global_model_config.asr_model);
}

// Each call runs the scan source again, so it costs far more than a lookup in models_. The scan
// comes first because its presets carry the paths of files found on disk; the catalogue is tried
// when the scan has no match or its match yields no usable file, for instance when the asked
// quantisation is not among its quant_paths.
utils::Result<config::Model> ModelManager::get_model_config(const std::string& model_id) const {
    const std::string base_id = utils::get_base_model_id(model_id);
    const auto quant = utils::quant::extract_quant_suffix(model_id);
    spdlog::info("[ModelManager] get_model_config: model_id={}, base_id={}, quant={}", model_id, base_id,
                 show(quant));

    if (auto preset = first_match(sources_.scan(), base_id)) {
        if (auto model = preset_to_model(*preset, quant, sources_)) {
            spdlog::info("[ModelManager] 从扫描结果找到模型: {} (路径: {})", model->id, show(model->path));
            return *model;
        }
    }
    if (auto preset = first_match(sources_.catalogue(), base_id)) {
        if (auto model = preset_to_model(*preset, quant, sources_)) {
            spdlog::info("[ModelManager] 从预设找到模型: {} (未下载)", model->id);
            return *model;
        }
    }
    return utils::fail("Model not found: " + model_id);
}

// Returns the instance in memory when there is one; otherwise finds the file, checks it, runs the
// loader and stores the model. Each failure returns before models_ is touched, so a failed load
// leaves the map as it was. The key is the id as asked for: a bare id and the same model's id with
// its quantisation make two entries.
utils::Result<std::shared_ptr<LoadedModel>> ModelManager::load_model(const std::string& model_id) {
    spdlog::info("[ModelManager] 请求加载模型: {}", model_id);
    if (auto found = models_.find(model_id); found != models_.end()) {
        spdlog::info("[ModelManager] 模型 {} 已在内存中，返回现有实例", model_id);
        return found->second;
    }

    auto config = get_model_config(model_id);
    if (!config) return std::move(config).take_error();
    if (!config->path) return utils::fail("Model path not set: " + model_id);
    const fs::path path = *config->path;
    spdlog::info("[ModelManager] 模型配置: backend={}, path={}", "tonvera", *config->path);
    spdlog::info("[ModelManager] 创建 Tonvera 后端...");

    std::error_code error;
    const auto status = fs::status(path, error);
    if (error || !fs::exists(status)) return utils::fail("GGUF model file not found: " + *config->path);
    if (!fs::is_regular_file(status)) {
        return utils::fail("GGUF model must be a file, not a directory: " + *config->path);
    }

    spdlog::debug("[TonveraBackend] Using Auto backend - will auto-detect best available device (GPU if available, "
                  "fallback to CPU)");
    spdlog::info("[ModelManager] GPU 设置: backend={}, device={}", "Auto", 0);
    auto loaded = loader_(path, settings_);
    if (!loaded) {
        spdlog::info("[ModelManager] Tonvera 后端加载失败: {}", loaded.error());
        return utils::fail("Failed to load GGUF model: " + loaded.error());
    }
    spdlog::info("[ModelManager] Tonvera 后端创建成功");
    const GgufCapabilities& probed = loaded->capabilities;
    spdlog::info("[ModelManager] 运行时验证 - 模型 {} 的能力: languages={}, streaming={}, detect={}, translate={}",
                 model_id, show(probed.languages), show(probed.supports_streaming), show(probed.supports_lang_detect),
                 show(probed.supports_translation));
    // A mismatch is only logged: loading goes on and the probed capabilities are the ones kept. An
    // empty list in the config, or none from the back end, is not compared.
    if (!config->languages.empty() && probed.languages && config->languages != *probed.languages) {
        spdlog::warn("[ModelManager] 语言列表不一致: model_id={}, 扫描时={}, 运行时={}", model_id,
                     join(config->languages), join(*probed.languages));
    }

    // last_used_ms starts at the load time, so cleanup_idle_models does not take a fresh model for
    // a long idle one. loaded_at uses the steady clock, which a change of the system time cannot
    // move.
    std::shared_ptr<LoadedModel> model(new LoadedModel{
        .backend = std::move(loaded->backend),
        .path = config->path,
        .capabilities = probed,
        .loaded_at = std::chrono::steady_clock::now(),
        .last_used_ms = now_ms(),
        .estimated_memory_mb = loaded->estimated_memory_mb,
    });
    models_[model_id] = model;
    spdlog::info("[ModelManager] ✓ 模型 {} 加载完成，内存占用: {} MB，当前已加载模型数: {}", model_id,
                 model->estimated_memory_mb, models_.size());
    return model;
}

bool ModelManager::unload_model(const std::string& model_id) {
    spdlog::info("[ModelManager] 请求卸载模型: {}", model_id);
    auto found = models_.find(model_id);
    if (found == models_.end()) {
        spdlog::info("[ModelManager] 模型 {} 未在内存中，无需卸载", model_id);
        return false;
    }
    // Read before the erase, which invalidates found.
    const std::uint64_t memory = found->second->estimated_memory_mb;
    models_.erase(found);
    spdlog::info("[ModelManager] ✓ 模型 {} 已从内存移除，释放 {} MB，剩余模型数: {}", model_id, memory,
                 models_.size());
    return true;
}

// The scene id only reaches the log; the global model serves every scene here.
utils::Result<std::shared_ptr<LoadedModel>> ModelManager::get_or_load_model(const std::string& scene_id) {
    auto global = get_global_asr_model();
    if (!global) return std::move(global).take_error();
    spdlog::debug("[ModelManager] 全局 ASR 模型: {} (场景: {})", *global, scene_id);
    if (auto found = models_.find(*global); found != models_.end()) {
        spdlog::debug("[ModelManager] 模型 {} 已在内存中，返回共享引用", *global);
        return found->second;
    }
    spdlog::info("[ModelManager] 模型 {} 未在内存中，开始加载...", *global);
    // Other models go before the new one is loaded, so that both need not fit in memory at once,
    // unless a caller still shares an old one.
    cleanup_unused_models();
    return load_model(*global);
}

// False both when the model is not in memory and when the back end reports an error; nothing is
// loaded to serve the call.
bool ModelManager::recreate_session(const std::string& model_id) {
    auto found = models_.find(model_id);
    if (found == models_.end()) return false;
    const auto& backend = std::get<BackendEnum::Tonvera>(found->second->backend.value).backend;
    return backend->recreate_session().ok();
}

// Drops each model except the global one. keep stays empty when no global model is set or the
// settings cannot be locked; an empty optional differs from every id, so then all models go.
void ModelManager::cleanup_unused_models() {
    std::optional<std::string> keep;
    if (auto global = get_global_asr_model(); global && !global->empty()) keep = *global;

    std::vector<std::pair<std::string, std::uint64_t>> unused;
    for (const auto& [id, model] : models_) {
        if (id != keep) unused.emplace_back(id, model->estimated_memory_mb);
    }
    if (unused.empty()) return;
    spdlog::info("[ModelManager] 发现 {} 个模型不再被任何场景使用，准备清理", unused.size());
    for (const auto& [id, memory] : unused) {
        models_.erase(id);
        spdlog::info("[ModelManager] ✓ 未使用模型 {} 已清理，释放 {} MB", id, memory);
    }
}

// Unloads the models that no one else shares and that have been idle for more than timeout_secs,
// and returns their ids; 0 switches the cleanup off.
std::vector<std::string> ModelManager::cleanup_idle_models(std::uint64_t timeout_secs) {
    std::vector<std::string> unloaded;
    if (timeout_secs == 0) return unloaded;
    const std::uint64_t now = now_ms();

    std::vector<std::pair<std::string, std::uint64_t>> idle;
    for (const auto& [id, model] : models_) {
        // A count of 1 is the map's own reference, so a model still held by a caller is not
        // chosen, however long ago it was last used. The loop must bind by reference: a copy would
        // raise the count to 2.
        const long shares = model.use_count();
        const std::uint64_t last = model->last_used_ms.load();
        // The test stops the unsigned subtraction from wrapping to a huge idle time if the clock
        // was set back. Seconds are rounded down and must exceed the limit: with a limit of 300,
        // 300,999 ms give 300 and the model stays, 301,000 ms give 301 and it goes.
        const std::uint64_t idle_secs = now > last ? (now - last) / 1000 : 0;
        if (shares == 1 && idle_secs > timeout_secs) {
            spdlog::info("[ModelManager] 模型 {} 空闲 {} 秒（引用计数={}），超过阈值 {} 秒，标记清理", id, idle_secs,
                         shares, timeout_secs);
            idle.emplace_back(id, model->estimated_memory_mb);
        }
    }
    if (!idle.empty()) {
        spdlog::info("[ModelManager] 开始清理 {} 个空闲模型...", idle.size());
        for (const auto& [id, memory] : idle) {
            models_.erase(id);
            spdlog::info("[ModelManager] ✓ 空闲模型 {} 已清理，释放 {} MB", id, memory);
            unloaded.push_back(id);
        }
    }
    if (!models_.empty()) spdlog::info("[ModelManager] 清理完成，当前已加载模型数: {}", models_.size());
    return unloaded;
}

// Sends "asr-model-loading", then either "asr-model-loaded" or "asr-model-load-failed" with the
// error. No event goes out when the settings cannot be locked or no model is set; the latter is a
// success with an empty string. A model already in memory still gets both events, since load_model
// returns it as a success.
utils::Result<std::string> ModelManager::preload_always_models(events::EventSink* sink) {
    spdlog::info("[ModelManager] 开始预加载全局 ASR 模型...");
    auto global = get_global_asr_model();
    if (!global) {
        spdlog::info("[ModelManager] 获取全局 ASR 模型失败: {}", global.error());
        return global;
    }
    if (global->empty()) {
        spdlog::info("[ModelManager] 全局 ASR 模型未配置，跳过预加载");
        return std::string();
    }
    const std::string id = *global;
    spdlog::info("[ModelManager] 预加载全局 ASR 模型: {}", id);
    send_model_event(sink, "asr-model-loading", id);
    auto loaded = load_model(id);
    if (!loaded) {
        spdlog::warn("[ModelManager] 全局 ASR 模型 {} 预加载失败: {}", id, loaded.error());
        send_model_event(sink, "asr-model-load-failed", id, loaded.error());
        return std::move(loaded).take_error();
    }
    spdlog::info("[ModelManager] 全局 ASR 模型 {} 预加载成功", id);
    send_model_event(sink, "asr-model-loaded", id);
    return id;
}

std::optional<std::string> ModelManager::get_model_path_for_scene(const std::string& scene_id) const {
    std::string model_id;
    {
        // The block ends the settings lock before get_model_config reads the disk, so others are
        // not kept waiting during the scan.
        auto settings = settings_->lock();
        if (!settings) return std::nullopt;
        const config::AppConfig& config = **settings;
        // A global model that is set wins over the scene's own, and scene_id is then not looked up
        // at all. Otherwise the first scene with that id decides, and an unknown id gives no path.
        if (!config.global_model_config.asr_model.model_id.empty()) {
            model_id = file_level_id(config.global_model_config.asr_model);
        } else {
            const config::Scene* scene = nullptr;
            for (const auto& candidate : config.scenes) {
                if (candidate.id == scene_id) {
                    scene = &candidate;
                    break;
                }
            }
            if (scene == nullptr) return std::nullopt;
            model_id = file_level_id(scene->model);
        }
    }
    auto config = get_model_config(model_id);
    if (!config) return std::nullopt;
    return config->path;
}

std::vector<LoadedModelInfo> ModelManager::get_loaded_models() const {
    std::vector<LoadedModelInfo> infos;
    const auto now = std::chrono::steady_clock::now();
    // Load age comes from the steady clock and idle time from now_ms, because loaded_at and
    // last_used_ms were taken from those; the two cannot be mixed.
    const std::uint64_t now_epoch = now_ms();
    for (const auto& [id, model] : models_) {
        std::uint64_t disk_bytes = 0;
        if (model->path) {
            std::error_code error;
            const fs::path path = *model->path;
            if (fs::is_directory(path, error)) {
                disk_bytes = calc_dir_size(path);
            } else if (fs::is_regular_file(path, error)) {
                const auto size = fs::file_size(path, error);
                if (!error) disk_bytes = size;
            }
        }
        const std::uint64_t last = model->last_used_ms.load();
        infos.push_back(LoadedModelInfo{
            .id = id,
            .backend = "tonvera",
            .memory_mb = model->estimated_memory_mb,
            .disk_mb = disk_bytes / kMiB,
            .loaded_secs = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(now - model->loaded_at).count()),
            .idle_secs = now_epoch > last ? (now_epoch - last) / 1000 : 0,
        });
    }
    return infos;
}

// A null sink is allowed and sends nothing. The payload holds modelId, preceded by error when one
// is given; the result of emit is dropped, so a failed send does not change the outcome of a load.
void send_model_event(events::EventSink* sink, std::string_view name, const std::string& model_id,
                      const std::optional<std::string>& error) {
    if (sink == nullptr) return;
    json::Object payload;
    if (error) payload.push_back(json::Member{"error", json::Value(*error), {}});
    payload.push_back(json::Member{"modelId", json::Value(model_id), {}});
    (void)sink->emit(name, json::Value(std::move(payload)));
}

}  // namespace model_manager
