#include "desktop.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "bridge/bridge_file.h"
#include "bridge/event_hub.h"
#include "bridge/single_instance.h"
#include "bridge/tray_menu.h"
#include "bridge/url_handler.h"
#include "dispatcher/context.h"
#include "events/fan_out.h"
#include "json/value.h"
#include "logging/logging.h"
#include "models/model_locations.h"
#include "paths/paths.h"
#include "platform/task_pool.h"
#include "process/runner.h"
#include "shell/desktop.h"
#include "shell/glib_main_thread.h"
#include "shell/tray.h"
#include "startup.h"

namespace program {

namespace {

constexpr std::string_view kTarget = "tiloma";

json::Value url_list(const std::vector<std::string>& urls) {
    json::Array list;
    for (const auto& url : urls) list.emplace_back(url);
    return json::Value(std::move(list));
}

// Everything a desktop run holds, in the order it is built; the task pool
// comes last so that its workers finish before anything they use goes away.
struct DesktopRun {
    DesktopRun(std::shared_ptr<config::AppServices> shared, shell::Desktop& desktop_views, platform::MainThread& main)
        : services(std::move(shared)), desktop(desktop_views), main_thread(main) { context.app = handle; }

    std::shared_ptr<config::AppServices> services;
    shell::Desktop& desktop;
    platform::MainThread& main_thread;
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
    bridge::EventHub hub;
    std::shared_ptr<events::FanOut> events = std::make_shared<events::FanOut>(std::vector<events::EventSink*>{&desktop, &hub});
    app::AppHandle handle{state, services, nullptr, nullptr, events, microphone_setup()};
    process::SystemProcessRunner runner;
    utils::downloader::CachedModelLocations locations{services->asr_models_cache};
    dispatcher::PluginTable plugins;
    dispatcher::Context context{*services, *events, main_thread, tasks, desktop, runner, locations, plugins};
    platform::TaskPool tasks;
};

// The second start's links as the deep-link event, after bringing the main
// window back (shown, focused, no longer minimised).
void on_second_start(shell::Desktop& desktop, events::EventSink& events, const std::vector<std::string>& urls) {
    if (const auto main = desktop.find("main")) {
        (void)main->show();
        (void)main->set_focus();
        (void)main->unminimize();
    }
    if (!urls.empty()) (void)events.emit("deep-link://new-url", url_list(urls));
}

std::filesystem::path own_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

void register_scheme_handler() {
    const auto log = logging::logger(kTarget);
    auto dir = bridge::applications_dir();
    const auto executable = own_executable();
    if (!dir || executable.empty()) {
        log->warn("[DeepLink] the tiloma:// handler is not registered: {}", dir ? "own path unknown" : dir.error());
        return;
    }
    auto registered = bridge::register_url_handler(*dir, executable, [](const std::string& program, const std::vector<std::string>& arguments) {
        return process::run_and_wait(program, arguments);
    });
    if (!registered) {
        log->warn("[DeepLink] the tiloma:// handler is not registered: {}", registered.error());
    } else {
        log->debug("[DeepLink] tiloma:// opens with {}", registered->string());
    }
}

gboolean quit_loop(gpointer loop) {
    logging::logger(kTarget)->info("[Main] stop signal received, stopping");
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_CONTINUE;
}

}  // namespace

int run_desktop(const Options& options) {
    const auto urls = bridge::deep_links_in(options.urls);
    auto dir = bridge::bridge_file_dir();
    std::unique_ptr<bridge::SingleInstance> instance;
    // Filled once the windows exist; a second start before that only
    // brings its links, which then wait in this list.
    struct Handover {
        std::mutex mutex;
        std::function<void(std::vector<std::string>)> deliver;
        std::vector<std::vector<std::string>> waiting;
    };
    auto handover = std::make_shared<Handover>();
    if (dir) {
        auto acquired = bridge::SingleInstance::acquire(*dir, urls, [handover](std::vector<std::string> handed) {
            std::lock_guard lock(handover->mutex);
            if (handover->deliver) {
                handover->deliver(std::move(handed));
            } else {
                handover->waiting.push_back(std::move(handed));
            }
        });
        if (!acquired) {
            std::fprintf(stderr, "tiloma: %s\n", acquired.error().c_str());
            return 1;
        }
        if (acquired->handed_over) return 0;
        instance = std::move(acquired->primary);
    }

    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "tiloma: the display cannot be opened\n");
        return 1;
    }
    auto started = start_back_end();
    if (!started) {
        std::fprintf(stderr, "tiloma: %s\n", started.error().c_str());
        return 1;
    }
    const auto log = logging::logger(kTarget);
    if (!dir) log->warn("[STARTUP] no single-instance lock: {}", dir.error());

    auto root = paths::app_root();
    if (!root) {
        log->error("Failed to get Application directory: {}", root.error());
        return 1;
    }
    shell::GlibMainThread main_thread;
    std::string pages_description;
    const auto pages = find_pages(pages_description);
    auto desktop = shell::Desktop::create({.data_dir = *root / "Application" / "WebView", .pages = pages.get(), .main_thread = &main_thread});
    if (!desktop) {
        log->error("{}", desktop.error());
        return 1;
    }
    DesktopRun run(started->services, **desktop, main_thread);
    (*desktop)->attach(run.context, *run.events);

    // Shown on every load of its page, unless the settings keep it in the tray.
    const bool start_minimised = started->settings.minimize_to_tray_on_startup.value_or(true);
    (*desktop)->on_main_page_load([&desktop = **desktop, start_minimised] {
        if (start_minimised) return;
        logging::logger(kTarget)->debug("[STARTUP] Main window page loaded, showing window");
        if (const auto main = desktop.find("main")) {
            (void)main->show();
            (void)main->set_focus();
        }
    });
    for (const auto& spec : shell::window_table()) {
        if (auto opened = (*desktop)->open(spec); !opened) {
            log->error("{}", opened.error());
            return 1;
        }
    }
    // The shell's orderly exit (the tray's quit, exit_app): the loop ends
    // and the run returns the code.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::atomic<int> exit_code{0};
    run.context.exit_application = [loop, &exit_code](int code) {
        exit_code = code;
        g_main_loop_quit(loop);
    };
    shell::IndicatorTray tray("tiloma", "audio-input-microphone");
    if (auto installed = bridge::install_tray(tray, {**desktop, *run.events, *run.services, [&run] { run.context.exit_application(0); }});
        !installed) {
        log->error("[STARTUP] {}", installed.error());
    }

    // After the windows: the bridge's clients name one.
    std::unique_ptr<RunningBridge> loopback;
    if (options.bridge) {
        auto served = start_bridge(options.bridge_port, run.context, run.hub, *pages, pages_description);
        if (!served) {
            std::fprintf(stderr, "tiloma: %s\n", served.error().c_str());
            return 1;
        }
        loopback = std::move(*served);
        std::printf("The loopback bridge listens on http://127.0.0.1:%u (port and token in %s)\n", loopback->port(),
                    loopback->file().c_str());
        std::fflush(stdout);
    }

    if (!urls.empty()) (void)run.events->emit("deep-link://new-url", url_list(urls));
    {
        std::lock_guard lock(handover->mutex);
        handover->deliver = [&main_thread, &desktop = **desktop, &events = *run.events](std::vector<std::string> handed) {
            main_thread.post([&desktop, &events, handed = std::move(handed)] { on_second_start(desktop, events, handed); });
        };
        for (auto& waiting : handover->waiting) handover->deliver(std::move(waiting));
        handover->waiting.clear();
    }
    register_scheme_handler();
    log->info("[Main] desktop shell running; pages from {}", pages_description);

    const guint on_int = g_unix_signal_add(SIGINT, quit_loop, loop);
    const guint on_term = g_unix_signal_add(SIGTERM, quit_loop, loop);
    g_main_loop_run(loop);
    g_source_remove(on_int);
    g_source_remove(on_term);
    g_main_loop_unref(loop);

    log->info("[Main] shutting down");
    {
        std::lock_guard lock(handover->mutex);
        handover->deliver = nullptr;
    }
    instance.reset();
    loopback.reset();
    log->info("[Main] stopped");
    return exit_code;
}

}  // namespace program
