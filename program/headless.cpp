#include "headless.h"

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
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "bridge/bridge_file.h"
#include "bridge/event_hub.h"
#include "bridge/page_source.h"
#include "bridge/page_windows.h"
#include "bridge/server.h"
#include "bridge/token.h"
#include "config/settings.h"
#include "crash_report/crash_report.h"
#include "dispatcher/context.h"
#include "logging/console_filter.h"
#include "logging/log_settings.h"
#include "logging/logging.h"
#include "models/model_locations.h"
#include "paths/paths.h"
#include "platform/main_thread.h"
#include "platform/task_pool.h"
#include "process/runner.h"
#include "services/app_services.h"
#include "services/install.h"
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

// The built pages when ui/dist is found as a resource, else the placeholder.
std::unique_ptr<bridge::PageSource> find_pages(std::string& description) {
    auto dist = paths::resolve_resource_path("ui/dist");
    std::error_code error;
    if (dist && std::filesystem::is_regular_file(*dist / "index.html", error)) {
        description = dist->string();
        return std::make_unique<bridge::DirectoryPageSource>(*dist);
    }
    description = "a placeholder page (ui/dist not found; run npm run build in ui/)";
    return std::make_unique<bridge::PlaceholderPageSource>();
}

// Everything a headless run holds, in the order it is built; the task pool
// comes last so that its workers finish before anything they use goes away.
struct Headless {
    explicit Headless(std::shared_ptr<config::AppServices> shared) : services(std::move(shared)) {}

    std::shared_ptr<config::AppServices> services;
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
    std::shared_ptr<bridge::EventHub> events = std::make_shared<bridge::EventHub>();
    app::AppHandle handle{state, services, nullptr, nullptr, events};
    platform::PlainMainLoop main_loop;
    bridge::PageWindows windows;
    process::SystemProcessRunner runner;
    utils::downloader::CachedModelLocations locations{services->asr_models_cache};
    dispatcher::PluginTable plugins;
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
        } else if (argument == kPortOption) {
            if (i + 1 == arguments.size()) return utils::fail(fmt::format("{} needs a port number", kPortOption));
            auto port = parse_port(arguments[++i]);
            if (!port) return std::move(port).take_error();
            options.bridge_port = *port;
        } else if (argument.starts_with(kPortOption) && argument.substr(kPortOption.size()).starts_with("=")) {
            auto port = parse_port(argument.substr(kPortOption.size() + 1));
            if (!port) return std::move(port).take_error();
            options.bridge_port = *port;
        } else {
            return utils::fail(fmt::format("unknown argument \"{}\"", argument));
        }
    }
    return options;
}

int run_headless(const Options& options) {
    const sigset_t stop_signals = stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    const auto console = logging::ConsoleFilter::from_environment();
    auto loaded = config::load_config();
    config::AppConfig settings = loaded ? loaded->config : config::AppConfig::defaults();
    if (settings.log_level) {
        if (const auto level = log_settings::LogLevel::from_str(*settings.log_level)) {
            log_settings::FILE_LOG_LEVEL.store(*level);
        }
    }
    auto services = std::make_shared<config::AppServices>();
    if (auto shared = services->settings->lock("config")) **shared = settings;
    model_manager::install_model_manager(*services);
    crash_report::init_crash_reporter();
    crash_report::install_panic_hook();
    if (auto installed = logging::install(console); !installed) {
        std::fprintf(stderr, "tiloma: %s\n", installed.error().c_str());
        return 1;
    }
    const auto log = logging::logger(kTarget);

    Headless run(services);
    StopSignals signals(run.main_loop);

    auto token = bridge::make_token();
    if (!token) {
        log->error("[Bridge] {}", token.error());
        return 1;
    }
    std::string pages_description;
    const auto pages = find_pages(pages_description);
    std::filesystem::path bridge_file;
    bridge::ServerOptions server_options{.port = options.bridge_port, .token = *token};
    server_options.before_accept = [&](std::uint16_t port) -> utils::Result<void> {
        auto dir = bridge::bridge_file_dir();
        if (!dir) return std::move(dir).take_error();
        auto written = bridge::write_bridge_file(*dir, {port, *token});
        if (!written) return std::move(written).take_error();
        bridge_file = *written;
        return {};
    };
    bridge::LoopbackServer server(std::move(server_options), run.context, *run.events, *pages);
    if (auto started = server.start(); !started) {
        log->error("[Bridge] {}", started.error());
        std::fprintf(stderr, "tiloma: %s\n", started.error().c_str());
        if (!bridge_file.empty()) bridge::remove_bridge_file(bridge_file, *token);
        return 1;
    }
    log->info("[Bridge] port and token in {}; pages from {}", bridge_file.string(), pages_description);
    print_addresses(server.port(), *token, bridge_file);

    run.main_loop.run();

    log->info("[Main] shutting down");
    server.stop();
    bridge::remove_bridge_file(bridge_file, *token);
    log->info("[Main] stopped");
    return 0;
}

}  // namespace program
