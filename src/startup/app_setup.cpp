/*
 * Brings the application up from a shell, its input and a set of hooks. app_setup runs the cloud
 * and keyboard hooks, then sets up deep links, the second-start callback, the web view folder, the
 * windows, the tray and close handling, and last starts two background tasks. An error from the
 * folder, a window or the tray returns at once, before either task exists, while failing to store
 * the tray in the application state is only logged. The first task receives the channel end that
 * the app-ready event feeds.
 */
#include "startup/app_setup.h"

#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "logging/logging.h"
#include "paths/paths.h"
#include "utils/thread.h"

namespace startup {

namespace {

constexpr std::string_view kTarget = "tiloma";

using Clock = std::chrono::steady_clock;

std::int64_t ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Without a spawn hook the thread is detached and nobody joins it, so a body must own what it uses
// or refer to things that outlive it.
void spawn_with(const SetupHooks& hooks, std::string name, std::function<void()> body) {
    if (hooks.spawn) {
        hooks.spawn(std::move(name), std::move(body));
    } else {
        utils::spawn_thread(std::move(name), std::move(body)).detach();
    }
}

void run(const std::function<void()>& hook) {
    if (hook) hook();
}

}  // namespace

// A setting that was never stored counts as true, so the main window then stays hidden.
bool start_minimised(const std::optional<bool>& minimize_to_tray_on_startup) {
    return minimize_to_tray_on_startup.value_or(true);
}

void on_main_page_load(platform::Windows& windows, bool start_minimised) {
    const auto log = logging::logger(kTarget);
    if (start_minimised) {
        log->debug("[STARTUP] Main window page loaded, keeping hidden (minimize to tray on startup)");
        return;
    }
    log->debug("[STARTUP] Main window page loaded, showing window");
    if (const auto main = windows.find("main")) {
        (void)main->show();
        (void)main->set_focus();
    }
}

// The window may be hidden or minimised when the second start comes, so it is both shown and
// restored. With no main window this only logs.
void on_second_instance(platform::Windows& windows) {
    const auto log = logging::logger(kTarget);
    log->info("[SingleInstance] 检测到第二次启动请求，显示已有窗口");
    if (const auto main = windows.find("main")) {
        (void)main->show();
        (void)main->set_focus();
        (void)main->unminimize();
    }
    log->info("[SingleInstance] 主窗口已显示并聚焦");
}

void on_deep_link(const json::Value& payload, const std::function<void(const std::string&)>& handle) {
    if (!payload.is_array()) return;
    // All entries are checked before any is handled, so a list is taken whole or not at all: one
    // text followed by a number hands over nothing.
    for (const auto& url : payload.as_array()) {
        if (!url.is_string()) return;
    }
    if (!handle) return;
    for (const auto& url : payload.as_array()) handle(url.as_string());
}

utils::Result<void> app_setup(SetupShell& shell, SetupInput input, SetupHooks hooks) {
    const auto log = logging::logger(kTarget);
    const auto started = Clock::now();
    log->info("[STARTUP] ===== Setup 阶段开始 =====");

    run(hooks.init_cloud_settings);
    run(hooks.set_cloud_credentials);
    run(hooks.register_keyboard_listener);
    run(hooks.start_cloud_background);

    // The listener keeps its own copy of the handler, because hooks ends with this call. Links
    // that arrive later come through here; those the application was started with are handed over
    // directly below.
    input.listeners.listen("deep-link://new-url", [handle = hooks.handle_deep_link](const json::Value& payload) {
        on_deep_link(payload, handle);
    });
    if (hooks.handle_deep_link) {
        for (const auto& url : input.start_urls) hooks.handle_deep_link(url);
    }

    platform::Windows& windows = shell.windows();
    // The callback refers to the shell's windows, so they must outlive it.
    if (hooks.register_single_instance) hooks.register_single_instance([&windows] { on_second_instance(windows); });
    log->debug("[STARTUP] 单实例插件注册完成");

    auto step = Clock::now();
    auto root = paths::app_root();
    if (!root) return utils::fail(fmt::format("Failed to get Application directory: {}", root.error()));
    const auto data_dir = *root / "Application" / "WebView";
    std::error_code error;
    // A folder that already exists is no error, so later starts pass. The error_code form reports
    // a failure without throwing.
    std::filesystem::create_directories(data_dir, error);
    if (error) return utils::fail(fmt::format("Failed to create WebView directory: {}", error.message()));
    log->debug("[STARTUP] WebView 数据目录配置完成, 耗时: {}ms", ms_since(step));

    // Indexed by position in window_table(), so the table must keep this order and have no more
    // than three rows; a new window needs a message here.
    static constexpr std::string_view kCreated[] = {
        "[STARTUP] 主窗口创建完成 (初始隐藏, 页面加载后显示), 耗时: {}ms",
        "[STARTUP] 悬浮窗口创建完成, 耗时: {}ms",
        "[STARTUP] 预览窗口创建完成, 耗时: {}ms",
    };
    const auto table = window_table();
    for (std::size_t i = 0; i < table.size(); ++i) {
        step = Clock::now();
        if (table[i].label == "main") {
            // Set before the window is created, so that its first page load cannot be missed.
            shell.on_main_page_load([&windows, minimised = input.start_minimised] { on_main_page_load(windows, minimised); });
        }
        if (auto created = shell.create_window(table[i], data_dir); !created) return created;
        log->debug(fmt::runtime(kCreated[i]), ms_since(step));
    }
    log->debug("[STARTUP] WebView 背景透明设置完成, 耗时: {}ms", ms_since(step));
    log->debug("[STARTUP] WebView 窗口创建阶段总耗时: {}ms", ms_since(started));

    step = Clock::now();
    auto tray = shell.create_tray();
    if (!tray) return std::move(tray).take_error();
    if (auto installed = bridge::install_tray(**tray, std::move(input.tray)); !installed) return installed;
    log->debug("[STARTUP] 系统托盘创建完成, 耗时: {}ms", ms_since(step));

    step = Clock::now();
    if (!input.app.state) {
        log->error("[STARTUP] 托盘存储失败: AppState 未找到");
    } else if (auto held = input.app.state->tray.lock(); !held) {
        log->error("[STARTUP] 托盘存储失败: 无法锁定 tray mutex: {}", held.error());
    } else {
        **held = *tray;
        log->debug("[STARTUP] 托盘存储到 AppState 成功, 耗时: {}ms", ms_since(step));
    }

    step = Clock::now();
    if (windows.find("main")) shell.hide_main_on_close();
    log->debug("[STARTUP] 窗口关闭事件处理设置完成, 耗时: {}ms", ms_since(step));
    log->info("[STARTUP] ===== Setup 阶段完成, 总耗时: {}ms =====", ms_since(started));

    step = Clock::now();
    log->info("[STARTUP] 准备后台初始化线程（等待前端就绪）...");
    auto [ready_sender, ready_receiver] = utils::channel::make<std::monostate>(0);
    // Registered before the task that takes the receiving end is started, so the sender is already
    // in place when that task runs.
    input.listeners.listen("app-ready", [sender = std::move(ready_sender)](const json::Value&) {
        logging::logger(kTarget)->info("[AsyncInit] 收到前端 app-ready 事件");
        (void)sender.send({});
    });
    // std::function needs a copyable body, while the receiver is handed on by move, so it sits
    // behind a shared pointer. The body moves it out and must therefore run only once.
    auto receiver = std::make_shared<app::AppReadyReceiver>(std::move(ready_receiver));
    spawn_with(hooks, "async-init", [app = input.app, receiver, options = hooks.async_init]() mutable {
        app::async_init(app, std::move(*receiver), std::move(options));
    });
    log->info("[STARTUP] 后台初始化线程已启动, 耗时: {}ms", ms_since(step));
    // Captures copies of the hooks, since the checker can go on running after app_setup has
    // returned.
    spawn_with(hooks, "idle-checker", [app = input.app, sleep = hooks.idle_sleep, keep_going = hooks.keep_going] {
        app::idle_checker(app, sleep, keep_going);
    });
    log->debug("[STARTUP] ASR 模型闲置检测定时器已启动");
    return {};
}

}  // namespace startup
