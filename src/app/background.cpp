/*
 * Runs start-up work in a fixed order, then in a separate loop unloads models left idle. In
 * async_init a step that fails or times out is logged and the next one still runs; only a stop
 * request ends it early. idle_checker alternates a sleep with idle_check_cycle until told to stop.
 * The two meet at the model manager, whose lock keeps a preload and a clean-up from overlapping.
 */
#include "app/background.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backends/tonvera_backend.h"
#include "logging/logging.h"

namespace app {

namespace {

constexpr std::string_view kTarget = "tiloma";

// Rounds towards zero, so 1999 microseconds give 1 ms.
std::int64_t ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Waits for one "app-ready" until the deadline, in short slices while the
// caller can stop; true when it came.
bool wait_for_ready(AppReadyReceiver& ready, const std::function<bool()>& keep_going) {
    // With no stop signal to poll, one receive covers the whole wait.
    if (!keep_going) {
        auto received = ready.recv_timeout(kAppReadyWait);
        return received && received->has_value();
    }
    constexpr std::chrono::milliseconds kSlice{100};
    const auto deadline = std::chrono::steady_clock::now() + kAppReadyWait;
    while (keep_going()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // The last slice is cut to what is left: 4950 ms into a 5000 ms wait it lasts 50 ms, not
        // 100, so slicing does not stretch the deadline.
        auto received = ready.recv_timeout(std::min<std::chrono::steady_clock::duration>(kSlice, deadline - now));
        // A failed receive ends the wait at once; a success without a value only means that the
        // slice ran out, and the loop goes on.
        if (!received) return false;
        if (received->has_value()) return true;
    }
    return false;
}

}  // namespace

void async_init(const AppHandle& app, AppReadyReceiver ready, AsyncInitOptions options) {
    const auto log = logging::logger(kTarget);
    const auto now = options.now ? options.now : [] { return std::chrono::steady_clock::now(); };
    const auto started = now();
    log->info("[AsyncInit] 后台初始化线程启动，等待前端就绪...");

    // Logs as well as tests, so each caller returns at once on true and the message appears a
    // single time.
    const auto stopping = [&options, &log] {
        if (!options.keep_going || options.keep_going()) return false;
        log->info("[AsyncInit] 程序正在退出，停止后台初始化");
        return true;
    };
    // A wait_app_ready given by the caller replaces the sliced wait, and keep_going is then asked
    // only after it returns.
    const bool arrived = options.wait_app_ready ? options.wait_app_ready(kAppReadyWait)
                                                : wait_for_ready(ready, options.keep_going);
    // Must come before arrived is read: a stop also makes the wait give false, which would
    // otherwise be logged as a time-out.
    if (stopping()) return;
    if (arrived) {
        log->info("[AsyncInit] 前端已就绪，开始预加载，等待耗时: {}ms", ms_between(started, now()));
    } else {
        log->warn("[AsyncInit] 未收到前端就绪事件（超时 5 秒），仍然开始预加载");
    }

    const auto audio_started = now();
    log->info("[AsyncInit] 预初始化音频捕获（VAD 模型）...");
    auto audio = options.preinit_audio_capture ? options.preinit_audio_capture(app)
                                               : utils::Result<void>(utils::fail("audio capture is not built"));
    if (audio) {
        log->info("[AsyncInit] 预初始化音频捕获完成, 耗时: {}ms", ms_between(audio_started, now()));
    } else {
        log->warn("[AsyncInit] 预初始化音频捕获失败: {}", audio.error());
    }
    if (stopping()) return;

    const auto engine_started = now();
    if (options.init_engine) {
        options.init_engine();
    } else {
        backends::tonvera::init_tonvera_backend();
    }
    log->info("[AsyncInit] Tonvera 后端初始化完成, 耗时: {}ms", ms_between(engine_started, now()));
    if (stopping()) return;

    const auto preload_started = now();
    if (app.services) {
        // slot lives until the end of the if block, so the lock also covers the "models-preloaded"
        // event. Without a manager in the slot there is neither preload nor event.
        if (auto slot = app.services->model_manager->lock(); slot && (*slot)->has_value()) {
            log->info("[AsyncInit] 开始预加载常驻模型...");
            auto preloaded = (**slot)->preload_always_models(app.events.get());
            if (!preloaded) {
                log->warn("[AsyncInit] 预加载失败: {}", preloaded.error());
            } else if (!preloaded->empty()) {
                log->info("[AsyncInit] 预加载成功: {}", *preloaded);
            }
            log->info("[AsyncInit] 预加载完成, 耗时: {}ms", ms_between(preload_started, now()));
            // Sent after a failed preload too: it tells that the attempt is over, not that a model
            // is loaded.
            if (app.events) (void)app.events->emit("models-preloaded", json::Value(nullptr));
        }
    }
    log->info("[AsyncInit] ===== 后台初始化线程完成, 总耗时: {}ms =====", ms_between(started, now()));
}

void idle_check_cycle(const AppHandle& app) {
    if (!app.services) return;
    const auto log = logging::logger(kTarget);
    std::uint64_t timeout = 0;
    {
        // The inner block frees the settings lock before the model manager's is taken, so this
        // function does not hold both.
        auto settings = app.services->settings->lock();
        if (!settings) return;
        timeout = (*settings)->asr_idle_timeout_seconds;
    }
    std::vector<std::pair<std::string, std::uint64_t>> status;
    if (auto slot = app.services->model_manager->lock(); slot && (*slot)->has_value()) {
        for (const auto& model : (**slot)->get_loaded_models()) status.emplace_back(model.id, model.idle_secs);
    }
    // Whole minutes only: a time-out of 90 seconds is logged as 1.
    log->debug("[IdleChecker] ⏱️ 配置超时: {}秒 ({}分钟), 已加载模型: {}, 状态: {}", timeout, timeout / 60, status.size(),
               status);
    if (timeout == 0) {
        log->debug("[IdleChecker] 自动清理已禁用，跳过");
        return;
    }
    std::vector<std::string> unloaded;
    // Locked afresh after the listing, so the loaded models may have changed in between; the ids
    // reported below therefore come from the clean-up's own answer, not from status.
    if (auto slot = app.services->model_manager->lock(); slot && (*slot)->has_value()) {
        unloaded = (**slot)->cleanup_idle_models(timeout);
    }
    if (unloaded.empty()) return;
    log->debug("[IdleChecker] ✅ 已卸载 {} 个模型: {}", unloaded.size(), unloaded);
    json::Array ids;
    for (const auto& id : unloaded) ids.emplace_back(id);
    // The models are already unloaded here; without an event sink only the notice is dropped.
    if (!app.events) return;
    if (auto sent = app.events->emit("asr-models-unloaded", json::Value(std::move(ids))); !sent) {
        log->error("[IdleChecker] 发送卸载通知失败: {}", sent.error());
    }
}

void idle_checker(const AppHandle& app, std::function<void(std::chrono::seconds)> sleep,
                  std::function<bool()> keep_going) {
    logging::logger(kTarget)->debug("[IdleChecker] ASR 模型闲置检测定时器启动");
    while (!keep_going || keep_going()) {
        if (sleep) {
            sleep(kIdleCheckPeriod);
        } else {
            std::this_thread::sleep_for(kIdleCheckPeriod);
        }
        // Asked again because a stop may have come during the sleep, and a cycle should not start
        // after it. The sleep comes first, so the first cycle runs one full period after the
        // start.
        if (keep_going && !keep_going()) break;
        idle_check_cycle(app);
    }
}

}  // namespace app
