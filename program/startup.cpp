#include "startup.h"

#include <pthread.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app_context/page_table.h"
#include "audio/capture.h"
#include "audio/portaudio_input.h"
#include "bridge/bridge_file.h"
#include "bridge/token.h"
#include "config/settings.h"
#include "crash_report/crash_report.h"
#include "dispatcher/grants.h"
#include "logging/console_filter.h"
#include "logging/log_settings.h"
#include "logging/logging.h"
#include "paths/paths.h"
#include "dispatcher/opener_plugin.h"
#include "dispatcher/process_plugin.h"
#include "dispatcher/window_plugin.h"
#include "plugins/keyhook/keyhook.h"
#include "services/install.h"

namespace program {

BackEnd start_back_end() {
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

    BackEnd started{std::move(services), std::move(settings), nullptr, nullptr};
    // Without a temporary folder the speed trackers keep to memory.
    std::filesystem::path tracker_folder;
    if (auto tmp = paths::tmp_dir(); !tmp) {
        std::fprintf(stderr, "Failed to get temp directory: %s\n", tmp.error().c_str());
    } else {
        std::error_code error;
        if (!std::filesystem::exists(*tmp / "logs", error)) {
            std::filesystem::create_directories(*tmp / "logs", error);
            if (error) std::fprintf(stderr, "Failed to create log directory: %s\n", error.message().c_str());
        }
        tracker_folder = *tmp;
    }
    started.performance = commands::performance::init_performance_tracker(tracker_folder);
    started.llm_performance = commands::performance::init_llm_performance_tracker(tracker_folder);
    crash_report::init_crash_reporter();
    crash_report::install_panic_hook();
    if (auto installed = logging::install(console); !installed) {
        std::fprintf(stderr, "%s (logging to standard output only)\n", installed.error().c_str());
        logging::install_console_only(console);
    }
    return started;
}

void init_plugins(PluginSetup& setup) {
    // One line per plugin, in this order: global shortcuts, key-hook, …
    auto keyhook_plugin = keyhook::init(setup.app);
    setup.plugins.add(std::move(keyhook_plugin.name), std::move(keyhook_plugin.handler));
    setup.plugins.add(std::string(dispatcher::kWindowPlugin), dispatcher::window_plugin());
    setup.plugins.add(std::string(dispatcher::kOpenerPlugin), dispatcher::opener_plugin(setup.context));
    setup.plugins.add(std::string(dispatcher::kProcessPlugin), dispatcher::process_plugin(setup.context));
}

std::optional<ApplicationContext> build_application_context() {
    // Built on a thread with an 8 MiB stack while start-up waits for it.
    std::optional<ApplicationContext> built;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return std::nullopt;
    pthread_attr_setstacksize(&attributes, 8u << 20);
    pthread_t thread;
    const auto build = [](void* out) -> void* {
        auto& context = *static_cast<std::optional<ApplicationContext>*>(out);
        const auto& table = app_context::embedded_pages();
        if (table.find("/index.html") == nullptr) return nullptr;
        context.emplace(ApplicationContext{std::make_unique<bridge::TablePageSource>(table),
                                           fmt::format("the embedded page table ({} files)", table.entries().size()),
                                           dispatcher::application_grant_check()});
        return nullptr;
    };
    const int created = pthread_create(&thread, &attributes, build, &built);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        std::fprintf(stderr, "tiloma: a thread with an 8 MiB stack cannot be created\n");
        return std::nullopt;
    }
    if (pthread_join(thread, nullptr) != 0 || !built) {
        std::fprintf(stderr, "tiloma: the generated context failed during creation\n");
        return std::nullopt;
    }
    return built;
}

std::shared_ptr<audio::capture::CaptureSetup> microphone_setup() {
    auto setup = std::make_shared<audio::capture::CaptureSetup>();
    setup->host = audio::input::portaudio_host();
    return setup;
}

RunningBridge::~RunningBridge() {
    server_->stop();
    bridge::remove_bridge_file(file_, token_);
}

utils::Result<std::unique_ptr<RunningBridge>> start_bridge(std::uint16_t port, dispatcher::Context& context,
                                                           bridge::EventHub& events, const bridge::PageSource& pages,
                                                           const std::string& pages_description) {
    const auto log = logging::logger("tiloma");
    auto token = bridge::make_token();
    if (!token) {
        log->error("[Bridge] {}", token.error());
        return std::move(token).take_error();
    }
    std::filesystem::path bridge_file;
    bridge::ServerOptions server_options{.port = port, .token = *token};
    server_options.before_accept = [&](std::uint16_t bound) -> utils::Result<void> {
        auto dir = bridge::bridge_file_dir();
        if (!dir) return std::move(dir).take_error();
        auto written = bridge::write_bridge_file(*dir, {bound, *token});
        if (!written) return std::move(written).take_error();
        bridge_file = *written;
        return {};
    };
    auto server = std::make_unique<bridge::LoopbackServer>(std::move(server_options), context, events, pages);
    if (auto started = server->start(); !started) {
        log->error("[Bridge] {}", started.error());
        if (!bridge_file.empty()) bridge::remove_bridge_file(bridge_file, *token);
        return std::move(started).take_error();
    }
    log->info("[Bridge] port and token in {}; pages from {}", bridge_file.string(), pages_description);
    return std::make_unique<RunningBridge>(std::move(*token), std::move(server), std::move(bridge_file));
}

}  // namespace program
