#include "headless.h"
#include "startup.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "bridge/event_hub.h"
#include "bridge/page_windows.h"
#include "cloud/account.h"
#include "cloud_settings/settings.h"
#include "correction_events/frontmost.h"
#include "dispatcher/context.h"
#include "platform/app_data_dir.h"
#include "logging/logging.h"
#include "models/model_locations.h"
#include "platform/main_thread.h"
#include "platform/task_pool.h"
#include "process/runner.h"
#include "recording/capture_slot.h"
#include "restart.h"
#include "routes.h"
#include "shortcuts/hotkey_handlers.h"
#include "services/app_services.h"
#include "stop_signals.h"
#include "shell/x_desktop_input.h"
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

// The token goes with the addresses only to a terminal: captured output
// (a journal, a CI log) keeps what is printed.
void print_addresses(std::uint16_t port, const std::string& token, const std::filesystem::path& bridge_file) {
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    std::printf("Tiloma runs headless. The loopback bridge listens on http://127.0.0.1:%u\n", port);
    std::printf("Port and token: %s\nThe pages, to open in a browser:\n", bridge_file.c_str());
    for (const auto& window : bridge::kWindowPages) {
        std::printf("  %-12s http://127.0.0.1:%u/ui/%.*s?window=%.*s%s%s\n", fmt::format("{}:", window.label).c_str(),
                    port, static_cast<int>(window.page.size()), window.page.data(),
                    static_cast<int>(window.label.size()), window.label.data(), terminal ? "#token=" : "",
                    terminal ? token.c_str() : "");
    }
    if (!terminal) std::printf("Add #token=<the token in %s> to an address to open it.\n", bridge_file.c_str());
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
    PluginSetup plugin_setup{run.plugins, run.handle, run.main_loop, run.context};
    init_plugins(plugin_setup);
    if (restart.possible()) {
        run.context.restart_application = [&restart, &main_loop = run.main_loop] {
            restart.request();
            main_loop.quit();
        };
    }
    const StopSignals signals([&main_loop = run.main_loop](int signal) {
        logging::logger(kTarget)->info("[Main] {} received, stopping", stop_signal_name(signal));
        main_loop.quit();
    });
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
