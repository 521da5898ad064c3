#pragma once
// Start-up's step for the model manager: an empty manager on the shared
// settings in the services' slot, and the settings save's clean-up hook.
//
// Namespace model_manager: the start-up step of the model manager.

#include "models/model_manager.h"
#include "services/app_services.h"

namespace model_manager {

// Replaces any manager in the slot. The hook takes the model-manager lock,
// drops every model but the global one and gives true; false once the slot
// is empty; "Failed to lock model manager: {}" on a poisoned lock.
void install_model_manager(config::AppServices& services, ModelManager::Options options = {});

}  // namespace model_manager
