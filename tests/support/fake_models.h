// Model manager fixtures: model files on disk described by scanned or
// catalogue presets, a loader that counts loads without the engine, and a
// clock the test moves.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalog/presets.h"
#include "models/model_manager.h"
#include "services/app_services.h"
#include "services/install.h"
#include "support/gguf_writer.h"

namespace test_support {

// State that a test changes after building the manager sits behind shared_ptr, so the manager's
// callbacks see the change and stay valid even if this fixture is destroyed first.
struct FakeModels {
    std::filesystem::path dir = temp_dir();
    std::vector<presets::ModelPreset> scanned;
    std::vector<presets::ModelPreset> catalogue;
    std::shared_ptr<std::atomic<int>> loads = std::make_shared<std::atomic<int>>(0);
    // A fixed start, moved by advance alone, keeps time-based results repeatable.
    std::shared_ptr<std::chrono::system_clock::time_point> now =
        std::make_shared<std::chrono::system_clock::time_point>(std::chrono::seconds(1'700'000'000));
    // While this is empty loads succeed; any text makes them fail with it.
    std::shared_ptr<std::string> load_error = std::make_shared<std::string>();

    // A file named after the id in the test folder.
    std::string file(const std::string& name) {
        const auto path = dir / name;
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before the path is returned.
        std::ofstream(path) << "model";
        return path.string();
    }

    // A speech preset whose quantisations are files (the first is its path).
    static presets::ModelPreset preset(const std::string& id, const std::map<std::string, std::string>& quant_paths,
                                       std::optional<std::string> path = std::nullopt) {
        auto preset = presets::ModelPreset::asr_preset({.id = id, .name = id});
        preset.quant_paths = quant_paths;
        preset.path = std::move(path);
        return preset;
    }

    void advance(std::chrono::milliseconds by) { *now += by; }

    // Copies scanned and catalogue as they are now, so presets added later are not seen by this
    // manager. Changes to loads, load_error and now do reach it.
    model_manager::ModelManager::Options options() {
        auto loads_ = loads;
        auto error_ = load_error;
        auto now_ = now;
        auto scan = std::make_shared<std::vector<presets::ModelPreset>>(scanned);
        auto cat = std::make_shared<std::vector<presets::ModelPreset>>(catalogue);
        return {
            .loader = [loads_, error_](const std::filesystem::path&, const model_manager::SettingsHandle&)
                -> utils::Result<model_manager::LoadedBackend> {
                // Checked before the count, so loads holds successful loads only.
                if (!error_->empty()) return utils::fail(*error_);
                ++*loads_;
                backends::gguf_capabilities::GgufCapabilities caps;
                caps.languages = std::vector<std::string>{"zh", "en"};
                caps.supports_streaming = false;
                // The backend wraps a null pointer: it serves to test how models are loaded and
                // kept, not to transcribe.
                return model_manager::LoadedBackend{
                    model_manager::BackendEnum(model_manager::BackendEnum::Tonvera{nullptr}), caps, 42};
            },
            .clock = [now_] { return *now_; },
            .sources = {.scan = [scan] { return *scan; }, .catalogue = [cat] { return *cat; }, .model_path = {}},
        };
    }
};

// Replaces the whole choice, so leaving out quant drops one set earlier.
inline void set_global_model(config::AppServices& services, const std::string& id,
                             std::optional<std::string> quant = std::nullopt) {
    auto settings = services.settings->lock();
    (*settings)->global_model_config.asr_model = {id, std::move(quant)};
}

}  // namespace test_support
