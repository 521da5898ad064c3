#pragma once
// What every run of the program does first: the settings, logging and the
// crash reporter, and where the pages come from.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app_handle.h"
#include "bridge/event_hub.h"
#include "bridge/page_source.h"
#include "bridge/server.h"
#include "config/app_config.h"
#include "dispatcher/context.h"
#include "performance/state.h"
#include "services/app_services.h"
#include "utils/result.h"

namespace audio::capture {
struct CaptureSetup;
}

namespace program {

struct BackEnd {
    std::shared_ptr<config::AppServices> services;
    config::AppConfig settings;  // as loaded (the defaults when unreadable)
    // Absent when the temporary folder cannot be made.
    std::shared_ptr<commands::performance::PerformanceState> performance;
    std::shared_ptr<commands::performance::LlmPerformanceState> llm_performance;
};

// In order: the settings, the file log level, the services with the model
// manager, the temporary folder, the speed trackers, the crash reporter and
// logging. A temporary or logs folder that cannot be made is one line on
// standard error, and start-up goes on (no trackers, no file log).
BackEnd start_back_end();

// The plugins' start, in registration order (global shortcuts, key-hook,
// …): each plugin adds its line in program/startup.cpp.
struct PluginSetup {
    dispatcher::PluginTable& plugins;
    const app::AppHandle& app;
    platform::MainThread& main_thread;
    dispatcher::Context& context;  // the process plugin's
};
void init_plugins(PluginSetup& setup);

// What the shell needs before it starts: the pages of the embedded page
// table (each with its content policy) and the per-window grants.
struct ApplicationContext {
    std::unique_ptr<bridge::PageSource> pages;
    std::string pages_description;  // for the log
    dispatcher::GrantCheck grants;
};

// Builds the application context on a thread with an 8 MiB stack and waits
// for it; none (with a line on standard error) when that fails.
std::optional<ApplicationContext> build_application_context();

// The microphone of the recording commands: the default input device
// through PortAudio.
std::shared_ptr<audio::capture::CaptureSetup> microphone_setup();

// The loopback bridge while it serves; stopping it removes bridge.json.
class RunningBridge {
public:
    RunningBridge(std::string token, std::unique_ptr<bridge::LoopbackServer> server, std::filesystem::path file)
        : token_(std::move(token)), server_(std::move(server)), file_(std::move(file)) {}
    ~RunningBridge();
    RunningBridge(const RunningBridge&) = delete;
    RunningBridge& operator=(const RunningBridge&) = delete;

    std::uint16_t port() const { return server_->port(); }
    const std::string& token() const { return token_; }
    const std::filesystem::path& file() const { return file_; }

private:
    std::string token_;
    std::unique_ptr<bridge::LoopbackServer> server_;
    std::filesystem::path file_;
};

// Serves the bridge on 127.0.0.1:port (0: a free one) with a new token and
// writes bridge.json; failures are logged and given back.
utils::Result<std::unique_ptr<RunningBridge>> start_bridge(std::uint16_t port, dispatcher::Context& context,
                                                           bridge::EventHub& events, const bridge::PageSource& pages,
                                                           const std::string& pages_description);

}  // namespace program
