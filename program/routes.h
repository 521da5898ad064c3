#pragma once
// The run's platform routes: the session and desktop, read once, and what
// the scene shortcuts, Escape and the pages' key events go through on
// them; logged once at start with the reason. The trigger commands reach
// the running instance whatever the route.

#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "bridge/single_instance.h"
#include "platform/click_count.h"
#include "platform/composed_desktop_input.h"
#include "platform/hotkeys.h"
#include "platform/main_thread.h"
#include "platform/session.h"
#include "plugins/keyhook/presses.h"
#include "process/runner.h"
#include "shell/portal_remote_desktop.h"
#include "shell/portal_shortcuts.h"

namespace program {

struct PlatformRoutes {
    PlatformRoutes() = default;
    // The key-hook forgets the portal before it goes.
    ~PlatformRoutes();
    PlatformRoutes(const PlatformRoutes&) = delete;
    PlatformRoutes& operator=(const PlatformRoutes&) = delete;

    platform::Session session;
    platform::ShortcutChoice shortcuts;
    std::unique_ptr<shell::PortalShortcuts> portal;
    // The global-hot-key facility of the route; null where the run has none.
    // Made after the portal it may use, so it goes first.
    std::unique_ptr<platform::GlobalHotKeys> hotkeys;
};

struct RouteOptions {
    // Whether X11 hot keys are grabbed on an X11 session (the desktop run;
    // a headless run has none).
    bool x11_hotkeys = false;
    shell::PortalOptions portal = {};
};

// The session the program runs in, from its environment.
platform::Session current_session();

// The clipboard, paste keys, application in front and pointer of the run,
// each through the route the session offers, chosen and logged once at
// start. Everything the run's tasks use: made before the run, dropped after.
struct DesktopInputRoutes {
    DesktopInputRoutes() = default;
    DesktopInputRoutes(const DesktopInputRoutes&) = delete;
    DesktopInputRoutes& operator=(const DesktopInputRoutes&) = delete;

    platform::DesktopInput& input() { return *composed; }

    platform::Session session;
    platform::DesktopRoutes routes;
    process::SystemCommandRunner commands;
    std::unique_ptr<shell::PortalRemoteDesktop> remote_desktop;
    std::unique_ptr<platform::ClipboardAccess> clipboard;
    std::unique_ptr<platform::KeySynthesis> keys;
    std::unique_ptr<platform::FocusedApplication> focus;
    std::unique_ptr<platform::PointerWatch> pointer;
    std::unique_ptr<platform::ComposedDesktopInput> composed;
    // The X layer goes first: it ends its mouse listeners, which return
    // through the parts above.
    std::unique_ptr<platform::DesktopInput> x11;
};

struct DesktopInputOptions {
    bool windows = false;           // a desktop run (a headless one has none)
    bool layer_shell = false;       // GTK runs on Wayland and the compositor has layer-shell
    platform::ClickRules click_rules = {};
    shell::PortalOptions portal = {};
    // The RemoteDesktop portal's restore token; empty: the app's data folder.
    std::filesystem::path token_file = {};
};

// The file the RemoteDesktop portal's restore token is kept in: in the
// application's data folder; none without one.
std::filesystem::path remote_desktop_token_file();

std::unique_ptr<DesktopInputRoutes> open_desktop_input(const DesktopInputOptions& options);

// Detects the session, probes the desktop, picks the route, tells the
// key-hook plugin where its key events come from, and logs the choice.
// The main thread is the one the hot keys' handlers run on.
std::unique_ptr<PlatformRoutes> open_platform_routes(platform::MainThread& main_thread, const RouteOptions& options);

// Hands the presses of later `--trigger`/`--cancel` starts to the target
// while it lives; dropping it (before what the target names) stops that.
class PressService {
public:
    // The instance may be let go of before this ends.
    PressService(const std::unique_ptr<bridge::SingleInstance>& instance, keyhook::PressTarget target);
    ~PressService();
    PressService(const PressService&) = delete;
    PressService& operator=(const PressService&) = delete;

private:
    const std::unique_ptr<bridge::SingleInstance>& instance_;
};

// The single-instance lock of a headless run: the primary (none, logged,
// when the lock cannot be had), or the exit status when another instance
// runs and took this start.
struct InstanceOutcome {
    std::unique_ptr<bridge::SingleInstance> primary;
    std::optional<int> exit_status;
};
InstanceOutcome acquire_headless_instance(const std::vector<std::string>& urls);

// `tiloma --trigger SCENE_ID` / `tiloma --cancel`: hands the press to the
// running instance; the exit status (0, or 1 with the reason on standard
// error).
int send_press(const bridge::Press& press);

}  // namespace program
