#pragma once
// Ending the application on request: the loaded models are released first.

#include <chrono>
#include <string_view>

#include "services/app_services.h"
#include "updater/settings.h"
#include "utils/result.h"

namespace spdlog {
class logger;
}

namespace updater {

// Takes the model manager out of its slot and drops it with every loaded
// model (skipped when the lock is poisoned), then waits `wait`; each step
// is logged at info with the prefix ("[ExitApp]").
void release_models(config::ModelManagerSlot& models, std::chrono::milliseconds wait, spdlog::logger& log,
                    std::string_view prefix);

// Takes the model manager out of its slot and drops it with every loaded
// model (skipped when the lock is poisoned), waits `wait` and asks the
// application to end with exit code 0. Fails, releasing nothing, when the
// application cannot be asked to end.
utils::Result<void> exit_app(config::ModelManagerSlot& models, const ExitApplication& exit_application,
                             std::chrono::milliseconds wait);

}  // namespace updater
