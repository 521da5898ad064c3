/*
 * Fills the shared slot with a fresh manager under its lock, then stores a hook that looks into
 * the slot anew on each call, so a manager put there later is the one cleaned.
 */
#include "services/install.h"

#include <memory>
#include <utility>

namespace model_manager {

void install_model_manager(config::AppServices& services, ModelManager::Options options) {
    {
        auto slot = services.model_manager->lock("model manager");
        if (slot) (*slot)->emplace(services.settings, std::move(options));
    }
    // Held weakly, so the stored hook does not keep the slot alive.
    std::weak_ptr<config::ModelManagerSlot> weak = services.model_manager;
    services.cleanup_unused_models = [weak]() -> utils::Result<bool> {
        auto shared = weak.lock();
        if (!shared) return false;
        auto slot = shared->lock("model manager");
        if (!slot) return std::move(slot).take_error();
        if (!(*slot)->has_value()) return false;
        (*slot)->value().cleanup_unused_models();
        return true;
    };
}

}  // namespace model_manager
