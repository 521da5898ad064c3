#pragma once
// Ending the application on request: the loaded models are released first.

#include <chrono>

#include "services/app_services.h"
#include "updater/settings.h"
#include "utils/result.h"

namespace updater {

// Takes the model manager out of its slot and drops it with every loaded
// model (skipped when the lock is poisoned), waits `wait` and asks the
// application to end with exit code 0. Fails, releasing nothing, when the
// application cannot be asked to end.
utils::Result<void> exit_app(config::ModelManagerSlot& models, const ExitApplication& exit_application,
                             std::chrono::milliseconds wait);

}  // namespace updater
