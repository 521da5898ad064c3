#include "updater/exit.h"

#include <optional>
#include <thread>

#include <spdlog/spdlog.h>

#include "updater/check.h"
#include "utils/log_target.h"

namespace updater {

void release_models(config::ModelManagerSlot& models, std::chrono::milliseconds wait, spdlog::logger& log,
                    std::string_view prefix) {
    if (auto slot = models.lock(); slot) {
        if ((*slot)->has_value()) {
            std::optional<model_manager::ModelManager> manager = std::move(**slot);
            (*slot)->reset();
            log.info("{} 清理 ModelManager...", prefix);
            manager.reset();
            log.info("{} ModelManager 已清理", prefix);
        }
    }
    log.info("{} 等待 Metal 资源同步...", prefix);
    std::this_thread::sleep_for(wait);
    log.info("{} Metal 资源同步完成", prefix);
}

utils::Result<void> exit_app(config::ModelManagerSlot& models, const ExitApplication& exit_application,
                             std::chrono::milliseconds wait) {
    if (!exit_application) return utils::fail("exit_app: the application cannot be asked to end");
    const auto log = utils::log_target(kTarget);
    log->info("Exiting application for update installation...");
    release_models(models, wait, *log, "[ExitApp]");
    log->info("[ExitApp] 所有资源清理完成，退出应用");
    exit_application(0);
    return {};
}

}  // namespace updater
