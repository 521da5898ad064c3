// A model-manager loader that loads every model on the test-only family
// through the real engine binding; header only.
#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "backends/tonvera_backend.h"
#include "models/model_manager.h"
#include "support/gguf_writer.h"

namespace test_support {

// Set *gate to a promise to hold loads until it is fulfilled.
using LoadGate = std::shared_ptr<std::unique_ptr<std::promise<void>>>;

inline LoadGate make_load_gate() { return std::make_shared<std::unique_ptr<std::promise<void>>>(); }

// Loads a "test_fake" model (the file asked for is not read); the loaded
// capabilities say it streams.
inline model_manager::Loader fake_family_loader(LoadGate gate = make_load_gate()) {
    return [gate](const std::filesystem::path&, const model_manager::SettingsHandle&)
               -> utils::Result<model_manager::LoadedBackend> {
        if (*gate) gate->get()->get_future().wait();
        GgufWriter w;
        w.set_string("general.architecture", "test_fake");
        const std::string path = temp_path("stream.gguf");
        if (!w.write(path)) return utils::fail("cannot write the model");
        auto created = backends::tonvera::TonveraBackend::new_with_config(path, nullptr, tonvera::types::Backend::Cpu, 0);
        if (!created) return utils::fail(created.error());
        backends::gguf_capabilities::GgufCapabilities caps;
        caps.supports_streaming = true;
        return model_manager::LoadedBackend{
            model_manager::BackendEnum(model_manager::BackendEnum::Tonvera{std::move(*created)}), caps, 1};
    };
}

}  // namespace test_support
