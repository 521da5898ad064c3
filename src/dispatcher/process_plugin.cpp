/*
 * Answers the restart command first and does the work afterwards, in a task posted to the main
 * thread. Once the page has its null answer, later trouble can no longer be reported to it, which
 * is why a missing restart function is checked before answering.
 */
#include "dispatcher/process_plugin.h"

#include <utility>

#include "logging/logging.h"
#include "updater/exit.h"

namespace dispatcher {

PluginTable::Handler process_plugin(Context& context) {
    return [&context](std::string_view command, CommandCall& call) {
        if (command != "restart") return false;
        if (!context.restart_application) {
            if (call.respond) call.respond(utils::fail("plugin:process|restart: the application cannot be restarted"));
            return true;
        }
        // The page hears its answer before the shutdown begins.
        if (call.respond) call.respond(json::Value());
        // The models are released before the restart is requested.
        context.main_thread.post([&context] {
            const auto log = logging::logger("tiloma");
            log->info("Restart requested by the main window");
            updater::release_models(*context.services.model_manager, context.updater_settings.release_wait, *log,
                                    "[Restart]");
            log->info("[Restart] 所有资源清理完成，重新启动应用");
            context.restart_application();
        });
        return true;
    };
}

}  // namespace dispatcher
