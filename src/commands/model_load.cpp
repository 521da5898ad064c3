/*
 * Loads, unloads and switches speech models in the one model manager shared through the services.
 * Each command locks the manager's slot first and then checks that a manager is in it, as the slot
 * can be empty. Switching unloads the old model under its own short lock and then goes through
 * load_model_by_id, so both ways of loading pass on the probed capabilities alike.
 */
#include "commands/model_load.h"

#include <spdlog/spdlog.h>

#include <utility>

#include "commands/model.h"
#include "models/model_manager.h"

namespace commands::model {

namespace {

constexpr const char* kNoManager = "Model manager not initialized";

}  // namespace

// Two things are unwrapped in turn: the lock, which can fail, and the optional inside it, which is
// empty while there is no manager. Neither case is reported as "not loaded"; both are errors.
utils::Result<bool> is_model_loaded(ModelCommandContext& context, const std::string& model_id) {
    auto slot = context.services.model_manager->lock("model manager");
    if (!slot) return std::move(slot).take_error();
    if (!(*slot)->has_value()) return utils::fail(kNoManager);
    return (*slot)->value().contains(model_id);
}

// The slot stays locked until the function returns, so the whole load and the capability update
// run under it. A caller must not already hold that lock.
utils::Result<LoadModelResponse> load_model_by_id(ModelCommandContext& context, const std::string& model_id) {
    spdlog::info("Loading model: {}", model_id);
    auto slot = context.services.model_manager->lock("model manager");
    if (!slot) return std::move(slot).take_error();
    if (!(*slot)->has_value()) return utils::fail(kNoManager);

    auto loaded = (*slot)->value().load_model(model_id);
    if (!loaded) {
        spdlog::error("Failed to load model {}: {}", model_id, loaded.error());
        // A failed load is an ordinary value carrying the manager's message, so callers have to
        // check success as well as the result itself.
        return LoadModelResponse{false, model_id, loaded.error()};
    }
    spdlog::info("Model loaded successfully: {}", model_id);
    // Capabilities are optional; when the load gives none, the cached entry keeps the flags it
    // had.
    if (const auto& probed = (*loaded)->capabilities) {
        if (context.hand_over) {
            context.hand_over(model_id, *probed);
        } else {
            update_asr_model_capabilities(context.services, model_id, probed->supports_streaming,
                                          probed->supports_translation, probed->supports_lang_detect,
                                          probed->languages);
        }
    }
    return LoadModelResponse{true, model_id, std::nullopt};
}

utils::Result<UnloadModelResponse> unload_model(ModelCommandContext& context, const std::string& model_id) {
    spdlog::info("Unloading model: {}", model_id);
    auto slot = context.services.model_manager->lock("model manager");
    if (!slot) return std::move(slot).take_error();
    if (!(*slot)->has_value()) return utils::fail(kNoManager);
    // False means the id was not loaded, which is passed on as success false and not as an error.
    const bool removed = (*slot)->value().unload_model(model_id);
    if (removed) {
        spdlog::info("Model unloaded successfully: {}", model_id);
    } else {
        spdlog::info("Model was not loaded: {}", model_id);
    }
    return UnloadModelResponse{removed, model_id};
}

utils::Result<SwitchAsrModelResponse> switch_asr_model(ModelCommandContext& context,
                                                       const std::optional<std::string>& old_model_id,
                                                       const std::string& new_model_id) {
    spdlog::info("[SwitchAsrModel] Switching from {} to {}", old_model_id.value_or("(none)"), new_model_id);
    // Switching from "m" to "m" skips the unload, while switching from "m" to "m-Q8_0" unloads "m"
    // first.
    if (old_model_id && !old_model_id->empty() && *old_model_id != new_model_id) {
        // This guard ends with the block, before load_model_by_id takes the same lock. The old
        // model is already gone by then, and a failed load does not bring it back.
        auto slot = context.services.model_manager->lock("model manager");
        if (!slot) return std::move(slot).take_error();
        // An empty slot is passed over here; the load step below then reports the missing manager.
        if ((*slot)->has_value() && (*slot)->value().contains(*old_model_id)) {
            spdlog::info("[SwitchAsrModel] Unloading old model: {}", *old_model_id);
            (*slot)->value().unload_model(*old_model_id);
        }
    }

    auto loaded = load_model_by_id(context, new_model_id);
    // Both kinds of failure, an error result and a response with success false, end up in this one
    // text, so the event is sent from a single place.
    std::optional<std::string> error;
    if (!loaded) {
        spdlog::error("[SwitchAsrModel] Error loading model: {}", loaded.error());
        error = loaded.error();
    } else if (!loaded->success) {
        spdlog::warn("[SwitchAsrModel] Failed to load new model: {}", loaded->error.value_or(""));
        error = loaded->error;
    }
    if (error) {
        model_manager::send_model_event(context.events, "asr-model-load-failed", new_model_id, error);
        return SwitchAsrModelResponse{false, old_model_id, new_model_id, error};
    }
    spdlog::info("[SwitchAsrModel] Successfully switched to model: {}", new_model_id);
    return SwitchAsrModelResponse{true, old_model_id, new_model_id, std::nullopt};
}

}  // namespace commands::model
