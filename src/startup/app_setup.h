#pragma once
// The setup step of a desktop run, on the main thread once the shell's
// plugins are up and before its event loop: the cloud hooks, deep links,
// single instance, the web views' data folder, the three windows, the tray
// in the application state, and the AsyncInit and IdleChecker threads.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "app/background.h"
#include "bridge/tray_menu.h"
#include "events/listeners.h"
#include "json/value.h"
#include "platform/tray.h"
#include "platform/window.h"
#include "startup/windows.h"
#include "utils/result.h"

namespace startup {

// The shell as the setup step uses it (main thread).
class SetupShell {
public:
    virtual ~SetupShell() = default;

    virtual platform::Windows& windows() = 0;
    // Makes the window hidden and transparent and starts loading its page;
    // web views keep their storage in data_dir.
    virtual utils::Result<void> create_window(const WindowSpec& spec, const std::filesystem::path& data_dir) = 0;
    // Called on each page-load notification of "main" (start and end of
    // every load).
    virtual void on_main_page_load(std::function<void()> handler) = 0;
    // From now on a close request of "main" hides it instead.
    virtual void hide_main_on_close() = 0;
    // The tray icon, still without a menu.
    virtual utils::Result<std::shared_ptr<platform::Tray>> create_tray() = 0;
};

// What the subsystems not built here plug in; an empty member does nothing.
struct SetupHooks {
    std::function<void()> init_cloud_settings;
    std::function<void()> set_cloud_credentials;
    std::function<void()> register_keyboard_listener;
    std::function<void()> start_cloud_background;
    // One deep-link URL, at start and when it arrives later.
    std::function<void(const std::string&)> handle_deep_link;
    // Hands on_second_instance to the single-instance facility.
    std::function<void(std::function<void()>)> register_single_instance;
    // Starts a background thread with its name; empty: a detached thread.
    std::function<void(std::string, std::function<void()>)> spawn;
    // The IdleChecker's sleep; empty: the real one.
    std::function<void(std::chrono::seconds)> idle_sleep;
    // The IdleChecker cycles while it gives true; empty: for ever.
    std::function<bool()> keep_going;
    app::AsyncInitOptions async_init;
};

struct SetupInput {
    // What the background threads work through.
    app::AppHandle app;
    // Where "app-ready" and "deep-link://new-url" are heard; outlives the run.
    events::EventListeners& listeners;
    // The tray items' targets (windows, events, services, exit).
    bridge::TrayTargets tray;
    // Keeps "main" hidden when its page loads.
    bool start_minimised = false;
    // The deep links the program was started with.
    std::vector<std::string> start_urls;
};

// Fails with "Failed to get Application directory: {}" or "Failed to
// create WebView directory: {}", or a window's or the tray icon's error.
utils::Result<void> app_setup(SetupShell& shell, SetupInput input, SetupHooks hooks = {});

// The minimised-start flag: the setting, true when it is unset.
bool start_minimised(const std::optional<bool>& minimize_to_tray_on_startup);

// "main" shown and focused, unless start_minimised.
void on_main_page_load(platform::Windows& windows, bool start_minimised);

// "main" shown, focused and un-minimised.
void on_second_instance(platform::Windows& windows);

// Each URL of a JSON list of texts to handle, in order; anything else is
// ignored.
void on_deep_link(const json::Value& payload, const std::function<void(const std::string&)>& handle);

}  // namespace startup
