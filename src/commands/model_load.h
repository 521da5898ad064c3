#pragma once
// The commands that load, unload and switch speech models in the model
// manager by id. Ids are exact texts: "m" and "m-Q8_0" are different
// entries. They never read or write the settings.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backends/gguf_capabilities.h"
#include "events/event_sink.h"
#include "json/codec.h"
#include "services/app_services.h"
#include "utils/result.h"

namespace commands::model {

struct LoadModelResponse {
    bool success = false;
    std::string model_id;
    std::optional<std::string> error;
};

struct UnloadModelResponse {
    bool success = false;  // the id was loaded and has been removed
    std::string model_id;
};

struct SwitchAsrModelResponse {
    bool success = false;
    std::optional<std::string> old_model_id;  // as passed
    std::string new_model_id;
    std::optional<std::string> error;
};

// Command arguments (camelCase keys).
struct ModelIdArgs {
    std::string model_id;
};
struct LoadModelArgs {
    std::string model_id;
    std::optional<bool> skip_memory_check;  // read, without effect
};
struct SwitchAsrModelArgs {
    std::optional<std::string> old_model_id;
    std::string new_model_id;
};

// Hands a loaded model's probed capabilities to the model list cache; it is
// called with the model-manager lock held.
using CapabilitiesHandOver =
    std::function<void(std::string_view model_id, const backends::gguf_capabilities::GgufCapabilities&)>;

// What the commands work on: the services, where events go (may be null)
// and the hand-over (empty: the model list cache's capability update).
struct ModelCommandContext {
    config::AppServices& services;
    events::EventSink* events = nullptr;
    CapabilitiesHandOver hand_over = {};
};

// "Model manager not initialized"; "Failed to lock model manager: {}".
utils::Result<bool> is_model_loaded(ModelCommandContext& context, const std::string& model_id);

// The shared load step: a failed load is a result with success false; only
// a missing manager or a poisoned lock is an error.
utils::Result<LoadModelResponse> load_model_by_id(ModelCommandContext& context, const std::string& model_id);

utils::Result<UnloadModelResponse> unload_model(ModelCommandContext& context, const std::string& model_id);

// Unloads the old model (when given, not empty and different), then loads
// the new one; a failed load sends "asr-model-load-failed" once. Fails only
// with "Failed to lock model manager: {}" while unloading.
utils::Result<SwitchAsrModelResponse> switch_asr_model(ModelCommandContext& context,
                                                       const std::optional<std::string>& old_model_id,
                                                       const std::string& new_model_id);

}  // namespace commands::model

template <>
struct json::Record<commands::model::LoadModelResponse> {
    using T = commands::model::LoadModelResponse;
    static constexpr std::string_view expecting = "struct LoadModelResponse";
    static constexpr auto fields = std::tuple{
        json::field("success", &T::success),
        json::field("model_id", &T::model_id),
        json::field("error", &T::error),
    };
};

template <>
struct json::Record<commands::model::UnloadModelResponse> {
    using T = commands::model::UnloadModelResponse;
    static constexpr std::string_view expecting = "struct UnloadModelResponse";
    static constexpr auto fields = std::tuple{
        json::field("success", &T::success),
        json::field("model_id", &T::model_id),
    };
};

template <>
struct json::Record<commands::model::SwitchAsrModelResponse> {
    using T = commands::model::SwitchAsrModelResponse;
    static constexpr std::string_view expecting = "struct SwitchAsrModelResponse";
    static constexpr auto fields = std::tuple{
        json::field("success", &T::success),
        json::field("old_model_id", &T::old_model_id),
        json::field("new_model_id", &T::new_model_id),
        json::field("error", &T::error),
    };
};

template <>
struct json::Record<commands::model::ModelIdArgs> {
    using T = commands::model::ModelIdArgs;
    static constexpr std::string_view expecting = "struct ModelIdArgs";
    static constexpr auto fields = std::tuple{json::field("modelId", &T::model_id)};
};

template <>
struct json::Record<commands::model::LoadModelArgs> {
    using T = commands::model::LoadModelArgs;
    static constexpr std::string_view expecting = "struct LoadModelArgs";
    static constexpr auto fields = std::tuple{
        json::field("modelId", &T::model_id),
        json::field("skipMemoryCheck", &T::skip_memory_check).or_default(),
    };
};

template <>
struct json::Record<commands::model::SwitchAsrModelArgs> {
    using T = commands::model::SwitchAsrModelArgs;
    static constexpr std::string_view expecting = "struct SwitchAsrModelArgs";
    static constexpr auto fields = std::tuple{
        json::field("oldModelId", &T::old_model_id).or_default(),
        json::field("newModelId", &T::new_model_id),
    };
};
