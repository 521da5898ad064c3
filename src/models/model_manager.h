#pragma once
// The registry of loaded speech models: model id to a shared LoadedModel.
// It keeps the global speech model loaded, drops the others before an
// on-demand load and after a settings save, and unloads idle models.
//
// Every operation runs with the model-manager lock held by the caller.
// Inside, the settings lock may be taken (model manager, then settings);
// nothing here takes the model-manager lock.
//
// Namespace model_manager: the module keeps its own name inside models/.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/gguf_capabilities.h"
#include "catalog/presets.h"
#include "config/app_config.h"
#include "config/model.h"
#include "events/event_sink.h"
#include "locks/mutex.h"
#include "models/backend_enum.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace model_manager {

// The process's shared settings record (the one config::AppServices holds).
using SettingsHandle = std::shared_ptr<locks::Mutex<config::AppConfig>>;

struct LoadedModel {
    BackendEnum backend;
    std::optional<std::string> path;
    std::optional<backends::gguf_capabilities::GgufCapabilities> capabilities;
    std::chrono::steady_clock::time_point loaded_at;
    // Milliseconds since the Unix epoch of the last use; set at load and by
    // every recognition.
    std::atomic<std::uint64_t> last_used_ms{0};
    std::uint64_t estimated_memory_mb = 0;
};

// One table entry as listed for the log.
struct LoadedModelInfo {
    std::string id;
    std::string backend;  // "tonvera"
    std::uint64_t memory_mb = 0;
    std::uint64_t disk_mb = 0;  // whole MiB of the model path; 0 when absent
    std::uint64_t loaded_secs = 0;
    std::uint64_t idle_secs = 0;
};

// What loading one model file gives.
struct LoadedBackend {
    BackendEnum backend;
    backends::gguf_capabilities::GgufCapabilities capabilities;
    std::uint64_t estimated_memory_mb = 0;
};

// Loads a model file into a back end; the engine's by default.
using Loader = std::function<utils::Result<LoadedBackend>(const std::filesystem::path&, const SettingsHandle&)>;
Loader tonvera_loader();

// Wall-clock time for last-use stamps and idle times.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

using utils::epoch_ms;

// Where model descriptions come from. Empty members are the defaults: the
// folder scan, the catalogue's speech presets and model file resolution
// (ids that are not plain file names are refused there).
struct ModelSources {
    std::function<std::vector<presets::ModelPreset>()> scan;
    std::function<std::vector<presets::ModelPreset>()> catalogue;
    // Model id and back-end name to the model file.
    std::function<utils::Result<std::filesystem::path>(std::string_view, std::string_view)> model_path;
};

// The preset as a settings model entry when its file is present: the
// quant_paths entry of the asked quantisation, else path, else the
// resolved file of the id, else the models folder joined with filename.
std::optional<config::Model> preset_to_model(const presets::ModelPreset& preset,
                                             const std::optional<std::string>& quant_override,
                                             const ModelSources& sources = {});

// Sends {"modelId": id} (with "error" first when given) to every window;
// nothing without a sink, and a failed send is ignored.
void send_model_event(events::EventSink* sink, std::string_view name, const std::string& model_id,
                      const std::optional<std::string>& error = std::nullopt);

// Total size of the files below a folder; unreadable parts count 0.
std::uint64_t calc_dir_size(const std::filesystem::path& dir);

class ModelManager {
public:
    struct Options {
        Loader loader;      // empty: tonvera_loader()
        WallClock clock;    // empty: system clock
        ModelSources sources;
    };

    explicit ModelManager(SettingsHandle settings, Options options = {});

    // The loaded entry of the id, loading it first when absent. Never
    // unloads anything.
    utils::Result<std::shared_ptr<LoadedModel>> load_model(const std::string& model_id);

    // True when the id was in the table and has been removed.
    bool unload_model(const std::string& model_id);

    // The model's description from the folder scan, else from the
    // catalogue; "Model not found: {}".
    utils::Result<config::Model> get_model_config(const std::string& model_id) const;

    // The global speech model's file-level id (empty when none is set).
    utils::Result<std::string> get_global_asr_model() const;

    // The global model, loaded on demand after the unused clean-up. The
    // scene id is only logged.
    utils::Result<std::shared_ptr<LoadedModel>> get_or_load_model(const std::string& scene_id);

    // True when the id is loaded and its back end replaced its session.
    bool recreate_session(const std::string& model_id);

    // Drops every model but the global one, whoever else holds them.
    void cleanup_unused_models();

    // Drops each model that only the table holds and whose idle time is
    // more than timeout_secs; gives their ids. A time-out of 0 does nothing.
    std::vector<std::string> cleanup_idle_models(std::uint64_t timeout_secs);

    // Loads the global model with the loading events (sink may be null).
    // Gives its id, an empty text when none is set, or the error.
    utils::Result<std::string> preload_always_models(events::EventSink* sink);

    // The model file of a dictation: the global model's, or the scene's own
    // model when no global model is set.
    std::optional<std::string> get_model_path_for_scene(const std::string& scene_id) const;

    std::vector<LoadedModelInfo> get_loaded_models() const;

    bool contains(const std::string& model_id) const { return models_.contains(model_id); }
    std::size_t size() const { return models_.size(); }
    std::uint64_t now_ms() const { return epoch_ms(clock_()); }

private:
    std::map<std::string, std::shared_ptr<LoadedModel>> models_;
    SettingsHandle settings_;
    Loader loader_;
    WallClock clock_;
    ModelSources sources_;
};

}  // namespace model_manager
