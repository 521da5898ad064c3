/*
 * Runs the periodic cloud work on a thread supplied by the caller. start_background hands
 * run_background to spawn, and that alternates between wait and background_cycle until wait gives
 * false. The three steps of a cycle are independent: a failed one is logged and the next still
 * runs.
 */
#include "cloud_sync/background.h"

#include <utility>

#include "cloud/account.h"
#include "cloud/client.h"
#include "cloud/session.h"
#include "cloud_sync/memory_sync.h"
#include "cloud_sync/telemetry.h"
#include "logging/logging.h"

namespace commands::tiloma_cloud {

void background_cycle(const app::AppHandle& app, std::uint64_t cycle) {
    const auto log = logging::logger(kLogTarget);
    // With kRefreshEvery at 8, cycles 0, 8 and 16 refresh; the cycles between do so only while no
    // account is cached. Signed out, the step is skipped.
    if (load_session() && (cycle % kRefreshEvery == 0 || !me())) {
        if (auto refreshed = refresh_me(); !refreshed) log->info("[tiloma] /me refresh failed: {}", refreshed.error());
    }

    auto uploaded = upload_telemetry();
    if (!uploaded) {
        log->info("[tiloma] telemetry: {}", uploaded.error());
    } else if (*uploaded > 0) {
        log->info("[tiloma] uploaded {} correction events", *uploaded);
    }

    // Without the services and the sink (not registered) there is nothing to sync into.
    if (app.services && app.events) {
        if (auto synced = sync_memory(*app.services, *app.events); !synced) {
            log->info("[tiloma] memory sync: {}", synced.error());
        }
    }
}

void run_background(const app::AppHandle& app, const std::function<bool(std::chrono::milliseconds)>& wait) {
    if (!wait(kFirstCycleDelay)) return;
    for (std::uint64_t cycle = 0;; ++cycle) {
        background_cycle(app, cycle);
        if (!wait(kCyclePause)) return;
    }
}

void start_background(const app::AppHandle& app, BackgroundOptions options) {
    // The loop outlives this call, so the closure holds its own copy of app and takes over wait.
    options.spawn("tiloma-cloud", [app, wait = std::move(options.wait)] { run_background(app, wait); });
}

}  // namespace commands::tiloma_cloud
