#include "desktop.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "bridge/bridge_file.h"
#include "bridge/event_hub.h"
#include "bridge/single_instance.h"
#include "bridge/url_handler.h"
#include "cloud/account.h"
#include "cloud/login.h"
#include "cloud_sync/background.h"
#include "cloud_settings/settings.h"
#include "correction_events/fallback.h"
#include "correction_events/frontmost.h"
#include "dispatcher/context.h"
#include "events/fan_out.h"
#include "events/listeners.h"
#include "json/value.h"
#include "logging/logging.h"
#include "models/model_locations.h"
#include "paths/paths.h"
#include "platform/app_data_dir.h"
#include "platform/task_pool.h"
#include "process/runner.h"
#include "shell/desktop.h"
#include "shell/glib_main_thread.h"
#include "shell/tray.h"
#include "startup/app_setup.h"
#include "recording/capture_slot.h"
#include "restart.h"
#include "routes.h"
#include "shortcuts/hotkey_handlers.h"
#include "shell/x_desktop_input.h"
#include "startup.h"
#include "stop_signals.h"
#include "utils/thread.h"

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
        : services(std::move(shared)), desktop(desktop_views), main_thread(main) {
        context.state = state;
        context.app = handle;
        context.preinit_audio_capture = [app = handle] { return recording::preinit_audio_capture_internal(app); };
    }
    // Nothing the background threads emit reaches a sink that goes away,
    // and none of them outlives the run.
    ~DesktopRun() {
        background_events->close();
        background.stop_and_join();
    }
    DesktopRun(const DesktopRun&) = delete;
    DesktopRun& operator=(const DesktopRun&) = delete;

    std::shared_ptr<config::AppServices> services;
    shell::Desktop& desktop;
    platform::MainThread& main_thread;
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
    bridge::EventHub hub;
    events::EventListeners listeners;
    std::shared_ptr<events::FanOut> events =
        std::make_shared<events::FanOut>(std::vector<events::EventSink*>{&desktop, &hub, &listeners});
    // What the background threads emit into; closed before the run's sinks go.
    std::shared_ptr<events::ClosableSink> background_events = std::make_shared<events::ClosableSink>(*events);
    app::AppHandle handle{state, services, nullptr, nullptr, background_events, microphone_setup()};
    process::SystemProcessRunner runner;
    utils::downloader::CachedModelLocations locations{services->asr_models_cache};
    dispatcher::PluginTable plugins;
    // The session's shortcut route with its global hot keys; the timer
    // outlives them.
    shortcuts::ThreadTapTimer tap_timer;
    std::unique_ptr<PlatformRoutes> routes;
    std::optional<shortcuts::HotKeys> hotkeys;
    dispatcher::Context context{*services, *events, main_thread, tasks, desktop, runner, locations, plugins};
    platform::TaskPool tasks;
    // AsyncInit and the IdleChecker; stopped and joined at shutdown.
    utils::BackgroundThreads background;
};

startup::SetupHooks desktop_hooks(utils::BackgroundThreads& background, const app::AppHandle& handle,
                                  std::shared_ptr<events::EventSink> events, events::EventListeners& listeners,
                                  std::function<void(std::function<void()>)> register_single_instance,
                                  commands::tiloma_cloud::DeepLinkTarget deep_links) {
    startup::SetupHooks hooks;
    hooks.init_cloud_settings = [events = std::move(events)] {
        commands::tiloma_settings::init({events, platform::app_data_dir});
    };
    hooks.set_cloud_credentials = commands::tiloma_cloud::install_cloud_credentials;
    hooks.register_keyboard_listener = [&listeners] {
        commands::tiloma_events::start_keyboard_fallback_listener(listeners);
    };
    // A thread of the run's own, so that its waits end and it is joined at shutdown.
    hooks.start_cloud_background = [&background, handle] {
        commands::tiloma_cloud::start_background(
            handle, {[&background](std::string name, std::function<void()> body) {
                         background.spawn(std::move(name), std::move(body));
                     },
                     [&background](std::chrono::milliseconds period) { return background.wait_for(period); }});
    };
    hooks.handle_deep_link = [deep_links](const std::string& link) {
        commands::tiloma_cloud::handle_deep_link(deep_links, link);
    };
    hooks.register_single_instance = std::move(register_single_instance);
    hooks.spawn = [&background](std::string name, std::function<void()> body) {
        background.spawn(std::move(name), std::move(body));
    };
    hooks.idle_sleep = [&background](std::chrono::seconds period) { (void)background.wait_for(period); };
    hooks.keep_going = [&background] { return !background.stopping(); };
    hooks.async_init.keep_going = hooks.keep_going;
    hooks.async_init.preinit_audio_capture = recording::preinit_audio_capture_internal;
    return hooks;
}

// The setup step's view of the GTK shell. Its windows hide "main" on a
// close request from their creation.
class DesktopSetupShell final : public startup::SetupShell {
public:
    explicit DesktopSetupShell(shell::Desktop& desktop) : desktop_(desktop) {}

    platform::Windows& windows() override { return desktop_; }
    utils::Result<void> create_window(const startup::WindowSpec& spec, const std::filesystem::path&) override {
        return desktop_.open(spec);
    }
    void on_main_page_load(std::function<void()> handler) override { desktop_.on_main_page_load(std::move(handler)); }
    void hide_main_on_close() override {}
    utils::Result<std::shared_ptr<platform::Tray>> create_tray() override {
        return std::shared_ptr<platform::Tray>(std::make_shared<shell::IndicatorTray>("tiloma", "audio-input-microphone"));
    }

private:
    shell::Desktop& desktop_;
};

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

}  // namespace

int run_desktop(const Options& options, Restart& restart) {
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

    // With an X display (XWayland too) the windows are X11 ones: their place,
    // keep-above and transparency then hold on every desktop.
    if (platform::windows_on_x11(current_session())) gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "tiloma: the display cannot be opened\n");
        return 1;
    }
    auto started = start_back_end();
    const auto log = logging::logger(kTarget);
    if (!dir) log->warn("[STARTUP] no single-instance lock: {}", dir.error());

    auto root = paths::app_root();
    if (!root) {
        log->error("Failed to get Application directory: {}", root.error());
        return 1;
    }
    shell::GlibMainThread main_thread;
    auto application = build_application_context();
    if (!application) return 101;
    const auto& pages = application->pages;
    const std::string& pages_description = application->pages_description;
    auto desktop = shell::Desktop::create({.data_dir = *root / "Application" / "WebView", .pages = pages.get(), .main_thread = &main_thread});
    if (!desktop) {
        log->error("{}", desktop.error());
        return 1;
    }
    // Made before the run, whose tasks use it until they finish.
    const auto desktop_input = open_desktop_input(
        {.windows = true, .layer_shell = shell::layer_shell_supported(), .click_rules = shell::desktop_click_rules()});
    (*desktop)->use_overlay_layers(desktop_input->routes.windows.route == platform::WindowRoute::layer_shell);
    DesktopRun run(started.services, **desktop, main_thread);
    run.context.performance = run.handle.performance = started.performance;
    run.context.llm_performance = run.handle.llm_performance = started.llm_performance;
    run.context.desktop_input = &desktop_input->input();
    commands::tiloma::use_desktop(&desktop_input->input());
    run.routes = open_platform_routes(main_thread, {.x11_hotkeys = true});
    if (run.routes->hotkeys) {
        run.hotkeys.emplace(shortcuts::HotKeys{*run.routes->hotkeys, run.tap_timer});
        run.context.hotkeys = &*run.hotkeys;
    }
    const PressService presses(instance, {run.handle, main_thread, run.tap_timer});
    PluginSetup plugin_setup{run.plugins, run.handle, main_thread, run.context};
    init_plugins(plugin_setup);
    run.context.grants = application->grants;
    (*desktop)->attach(run.context, *run.events);

    // The shell's orderly exit (the tray's quit, exit_app): the loop ends
    // and the run returns the code.
    const std::shared_ptr<GMainLoop> main_loop(g_main_loop_new(nullptr, FALSE), g_main_loop_unref);
    GMainLoop* loop = main_loop.get();
    std::atomic<int> exit_code{0};
    // A stop signal ends the loop once it runs (one sent during start-up waits for it).
    const StopSignals stop_signals([&main_thread, running = std::weak_ptr<GMainLoop>(main_loop)](int signal) {
        logging::logger(kTarget)->info("[Main] {} received, stopping", stop_signal_name(signal));
        main_thread.post([running] {
            if (const auto alive = running.lock()) g_main_loop_quit(alive.get());
        });
    });
    run.context.exit_application = [loop, &exit_code](int code) {
        exit_code = code;
        g_main_loop_quit(loop);
    };
    if (restart.possible()) {
        run.context.restart_application = [&restart, &run] {
            restart.request();
            run.context.exit_application(0);
        };
    }
    DesktopSetupShell setup_shell(**desktop);
    auto set_up = startup::app_setup(
        setup_shell,
        {.app = run.handle,
         .listeners = run.listeners,
         .tray = {**desktop, *run.events, *run.services, [&run] { run.context.exit_application(0); }},
         .start_minimised = startup::start_minimised(started.settings.minimize_to_tray_on_startup),
         .start_urls = urls},
        desktop_hooks(run.background, run.handle, run.background_events, run.listeners, [&](std::function<void()> second_instance) {
                 std::lock_guard lock(handover->mutex);
                 handover->deliver = [&main_thread, &events = *run.events, second_instance](std::vector<std::string> handed) {
                     main_thread.post([&events, second_instance, handed = std::move(handed)] {
                         second_instance();
                         if (!handed.empty()) (void)events.emit("deep-link://new-url", url_list(handed));
                     });
                 };
                 for (auto& waiting : handover->waiting) handover->deliver(std::move(waiting));
                 handover->waiting.clear();
             },
             {*run.services, *run.background_events, &**desktop,
              [&tasks = run.tasks](std::function<void()> task) { tasks.spawn(std::move(task)); }}));
    if (!set_up) {
        std::fprintf(stderr, "tiloma: the application cannot be built: %s\n", set_up.error().c_str());
        return 1;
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

    // xdg-mime is a shell script of a few processes: off the main thread, so
    // that the event loop (and with it the main page's load) starts now.
    run.tasks.spawn(register_scheme_handler);
    log->info("[Main] desktop shell running; pages from {}", pages_description);

    g_main_loop_run(loop);

    log->info("[Main] shutting down");
    run.background_events->close();
    run.background.stop_and_join();
    commands::tiloma::use_desktop(nullptr);
    if (auto tray = run.state->tray.lock()) (*tray)->reset();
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
