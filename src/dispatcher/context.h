#pragma once
// What the dispatcher and the command bodies it calls work with. Every
// member outlives the dispatcher; the application builds one at start-up.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "dispatcher/call.h"
#include "downloads/download.h"
#include "events/event_sink.h"
#include "float_panel/show_order.h"
#include "platform/app_data_dir.h"
#include "platform/desktop_input.h"
#include "platform/main_thread.h"
#include "platform/task_pool.h"
#include "platform/window.h"
#include "process/runner.h"
#include "services/app_services.h"
#include "updater/settings.h"

namespace app {
struct AppState;
}
namespace commands::performance {
struct PerformanceState;
struct LlmPerformanceState;
}  // namespace commands::performance

namespace app {
struct AppState;
}
namespace shortcuts {
struct HotKeys;
}

namespace dispatcher {

// The plugins' commands, called as "plugin:<name>|<command>".
class PluginTable {
public:
    // Answers a call of one of the plugin's commands and gives true, or
    // gives false, leaving the call alone, when it has no such command.
    using Handler = std::function<bool(std::string_view command, CommandCall& call)>;

    // Replaces any plugin of that name.
    void add(std::string name, Handler handler);

    // False when the name is not of the plugin form, names no plugin, or
    // the plugin has no such command; the call is left alone then.
    bool invoke(CommandCall& call) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Handler, std::less<>> plugins_;
};

// Whether the window of that label (empty: the caller is no window's page)
// may make the call (full name, plugin commands included); the error is the
// refusal text the page gets.
using GrantCheck =
    std::function<utils::Result<void>(std::string_view window_label, std::string_view command, const Payload& payload)>;

struct Context {
    config::AppServices& services;
    events::EventSink& events;
    platform::MainThread& main_thread;  // where sync bodies run
    platform::TaskPool& tasks;          // where async bodies run
    platform::Windows& windows;
    process::ProcessRunner& runner;
    utils::downloader::ModelLocations& model_locations;
    PluginTable& plugins;
    // Empty until the application's window grants are set: every window
    // may call every command.
    GrantCheck grants = {};
    utils::downloader::DownloadSettings download_settings = {};
    // The shell's orderly exit (exit_app); empty until the shell is built:
    // that command then fails.
    updater::ExitApplication exit_application = {};
    // The same orderly exit followed by a new start of the program
    // (plugin:process|restart, the restart after an update); returns at
    // once. Empty until the shell is built: those then fail.
    updater::RestartApplication restart_application = {};
    updater::UpdaterSettings updater_settings = updater::default_settings();

    // The speed trackers' states; empty until registered, and the
    // statistics commands then fail.
    std::shared_ptr<commands::performance::PerformanceState> performance = {};
    std::shared_ptr<commands::performance::LlmPerformanceState> llm_performance = {};

    // The application's shared state; the program puts its own record here.
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
    // Creates the audio capture in state when there is none; empty until
    // the capture is wired, and the float panel's first show starts nothing.
    std::function<utils::Result<void>()> preinit_audio_capture = {};
    // Float panel shows against hides.
    std::shared_ptr<float_panel::ShowOrder> float_panel_order = std::make_shared<float_panel::ShowOrder>();
    // The shell's per-application data folder (the provider model cache).
    std::function<utils::Result<std::filesystem::path>()> app_data_dir = platform::app_data_dir;
    // The global hot keys; null where the system has none (no X display):
    // the shortcut commands then fail.
    shortcuts::HotKeys* hotkeys = nullptr;
    // The clipboard and synthesised keys; null when the run has no desktop.
    platform::DesktopInput* desktop_input = nullptr;
    // The application handle of the commands that work on the application
    // state (the recording commands); empty until the program sets it.
    app::AppHandle app = {};
};

}  // namespace dispatcher
