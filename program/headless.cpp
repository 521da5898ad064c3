#include "headless.h"
#include "startup.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "bridge/event_hub.h"
#include "bridge/page_windows.h"
#include "cloud/account.h"
#include "cloud_settings/settings.h"
#include "correction_events/frontmost.h"
#include "dispatcher/context.h"
#include "dispatcher/process_plugin.h"
#include "dispatcher/window_plugin.h"
#include "platform/app_data_dir.h"
#include "logging/logging.h"
#include "models/model_locations.h"
#include "plugins/keyhook/keyhook.h"
#include "platform/main_thread.h"
#include "platform/task_pool.h"
#include "process/runner.h"
#include "recording/capture_slot.h"
#include "restart.h"
#include "routes.h"
#include "shortcuts/hotkey_handlers.h"
#include "services/app_services.h"
#include "utils/thread.h"

namespace program {

namespace {

constexpr std::string_view kTarget = "tiloma";
constexpr std::string_view kPortOption = "--bridge-port";

utils::Result<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 65535) {
        return utils::fail(fmt::format("{} needs a port number from 0 to 65535, not \"{}\"", kPortOption, text));
    }
    return static_cast<std::uint16_t>(value);
}

sigset_t stop_signal_set() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

// SIGINT and SIGTERM, blocked in every thread (block them before the first
// thread starts) and taken by one waiter: the first stops the main loop, a
// second ends the process at once.
class StopSignals {
public:
    explicit StopSignals(platform::PlainMainLoop& main_loop) {
        waiter_ = utils::spawn_thread("stop-signals", [this, &main_loop] {
            bool stopping = false;
            for (;;) {
                int signal = 0;
                if (sigwait(&signals_, &signal) != 0 || closing_) return;
                if (stopping) {
                    std::fputs("tiloma: stopped again, exiting at once\n", stderr);
                    std::_Exit(128 + signal);
                }
                stopping = true;
                logging::logger(kTarget)->info("[Main] {} received, stopping", signal == SIGINT ? "SIGINT" : "SIGTERM");
                main_loop.quit();
            }
        });
    }

    ~StopSignals() {
        closing_ = true;
        pthread_kill(waiter_.native_handle(), SIGTERM);
        waiter_.join();
    }

private:
    const sigset_t signals_ = stop_signal_set();
    std::atomic<bool> closing_{false};
    std::thread waiter_;
};

// Everything a headless run holds, in the order it is built; the task pool
// comes last so that its workers finish before anything they use goes away.
struct Headless {
    explicit Headless(std::shared_ptr<config::AppServices> shared) : services(std::move(shared)) {
        context.state = state;
        context.app = handle;
        context.preinit_audio_capture = [app = handle] { return recording::preinit_audio_capture_internal(app); };
    }

    std::shared_ptr<config::AppServices> services;
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
    std::shared_ptr<bridge::EventHub> events = std::make_shared<bridge::EventHub>();
    app::AppHandle handle{state, services, nullptr, nullptr, events, microphone_setup()};
    platform::PlainMainLoop main_loop;
    bridge::PageWindows windows;
    process::SystemProcessRunner runner;
    utils::downloader::CachedModelLocations locations{services->asr_models_cache};
    dispatcher::PluginTable plugins;
    // The session's shortcut route and its hot keys; the timer outlives them.
    shortcuts::ThreadTapTimer tap_timer;
    std::unique_ptr<PlatformRoutes> routes;
    std::optional<shortcuts::HotKeys> hotkeys;
    dispatcher::Context context{*services, *events, main_loop, tasks, windows, runner, locations, plugins};
    platform::TaskPool tasks;
};

void print_addresses(std::uint16_t port, const std::string& token, const std::filesystem::path& bridge_file) {
    std::printf("Tiloma runs headless. The loopback bridge listens on http://127.0.0.1:%u\n", port);
    std::printf("Port and token: %s\nThe pages, to open in a browser:\n", bridge_file.c_str());
    for (const auto& window : bridge::kWindowPages) {
        std::printf("  %-12s http://127.0.0.1:%u/ui/%.*s?window=%.*s#token=%s\n",
                    fmt::format("{}:", window.label).c_str(), port, static_cast<int>(window.page.size()),
                    window.page.data(), static_cast<int>(window.label.size()), window.label.data(), token.c_str());
    }
    std::printf("Ctrl+C stops it.\n");
    std::fflush(stdout);
}

}  // namespace

utils::Result<Options> parse_options(std::span<const char* const> arguments) {
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else if (argument == "--headless") {
            options.headless = true;
        } else if (argument == "--trigger") {
            if (i + 1 == arguments.size()) return utils::fail("--trigger needs a scene id");
            options.trigger = arguments[++i];
        } else if (argument == "--cancel") {
            options.cancel = true;
        } else if (argument == kPortOption) {
            if (i + 1 == arguments.size()) return utils::fail(fmt::format("{} needs a port number", kPortOption));
            auto port = parse_port(arguments[++i]);
            if (!port) return std::move(port).take_error();
            options.bridge_port = *port;
            options.bridge = true;
        } else if (argument.starts_with(kPortOption) && argument.substr(kPortOption.size()).starts_with("=")) {
            auto port = parse_port(argument.substr(kPortOption.size() + 1));
            if (!port) return std::move(port).take_error();
            options.bridge_port = *port;
            options.bridge = true;
        } else if (!argument.starts_with("-")) {
            options.urls.emplace_back(argument);
        } else {
            return utils::fail(fmt::format("unknown argument \"{}\"", argument));
        }
    }
    const bool press = options.trigger || options.cancel;
    if (press && (options.trigger && options.cancel)) return utils::fail("--trigger and --cancel exclude each other");
    if (press && (options.headless || options.bridge || !options.urls.empty())) {
        return utils::fail(fmt::format("{} takes no other argument", options.cancel ? "--cancel" : "--trigger"));
    }
    return options;
}

bool display_present() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

int run_headless(const Options& options, Restart& restart) {
    const sigset_t stop_signals = stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    auto started = start_back_end();
    auto services = started.services;
    const auto log = logging::logger(kTarget);
    auto instance = acquire_headless_instance(options.urls);
    if (instance.exit_status) return *instance.exit_status;

    // Without a display it answers that no key can be synthesised. Made
    // before the run, whose tasks use it until they finish.
    const auto desktop_input = open_desktop_input({});
    Headless run(services);
    run.context.performance = started.performance;
    run.context.llm_performance = started.llm_performance;
    run.handle.performance = started.performance;
    run.handle.llm_performance = started.llm_performance;
    run.context.desktop_input = &desktop_input->input();
    commands::tiloma::use_desktop(&desktop_input->input());
    run.routes = open_platform_routes(run.main_loop, {});
    if (run.routes->hotkeys) {
        run.hotkeys.emplace(shortcuts::HotKeys{*run.routes->hotkeys, run.tap_timer});
        run.context.hotkeys = &*run.hotkeys;
    }
    const PressService presses(instance.primary, {run.handle, run.main_loop, run.tap_timer});
    auto keyhook_plugin = keyhook::init(run.handle);
    run.plugins.add(std::move(keyhook_plugin.name), std::move(keyhook_plugin.handler));
    run.plugins.add(std::string(dispatcher::kWindowPlugin), dispatcher::window_plugin());
    run.plugins.add(std::string(dispatcher::kProcessPlugin), dispatcher::process_plugin(run.context));
    if (restart.possible()) {
        run.context.restart_application = [&restart, &main_loop = run.main_loop] {
            restart.request();
            main_loop.quit();
        };
    }
    StopSignals signals(run.main_loop);
    commands::tiloma_settings::init({run.events, platform::app_data_dir});
    commands::tiloma_cloud::install_cloud_credentials();

    auto application = build_application_context();
    if (!application) return 101;
    run.context.grants = application->grants;
    auto loopback =
        start_bridge(options.bridge_port, run.context, *run.events, *application->pages, application->pages_description);
    if (!loopback) {
        std::fprintf(stderr, "tiloma: %s\n", loopback.error().c_str());
        return 1;
    }
    print_addresses((*loopback)->port(), (*loopback)->token(), (*loopback)->file());

    run.main_loop.run();

    log->info("[Main] shutting down");
    loopback->reset();
    commands::tiloma::use_desktop(nullptr);
    log->info("[Main] stopped");
    return 0;
}

}  // namespace program
