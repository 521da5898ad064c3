#include "routes.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "bridge/bridge_file.h"
#include "logging/logging.h"
#include "platform/desktop_hotkeys.h"
#include "platform/trigger_lines.h"
#include "plugins/keyhook/keyhook.h"
#include "restart.h"
#include "shell/gnome_keybindings.h"
#include "shell/x11_hotkeys.h"

namespace program {

namespace {

constexpr std::string_view kRoutesTarget = "platform";

// The command the desktop runs for a press: this program file, or the
// name on PATH when it is unknown.
std::string trigger_program() {
    const auto path = own_program();
    return path.empty() ? std::string("tiloma") : path.string();
}

std::string no_listener_reason(const platform::Session& session, platform::ShortcutRoute route) {
    if (route == platform::ShortcutRoute::none) return "there is no display to hear keys on";
    return fmt::format(
        "{} on {} without the GlobalShortcuts portal: no program can hear the keys pressed in every application; "
        "bind each scene's keys to \"tiloma --trigger SCENE_ID\" (and a key to \"tiloma --cancel\") in the desktop's "
        "keyboard settings",
        platform::session_name(session.kind), platform::desktop_label(session.desktop));
}

}  // namespace

PlatformRoutes::~PlatformRoutes() {
    if (portal) keyhook::forget_desktop_shortcuts();
}

std::unique_ptr<PlatformRoutes> open_platform_routes(platform::MainThread& main_thread, const RouteOptions& options) {
    const auto log = logging::logger(kRoutesTarget);
    auto routes = std::make_unique<PlatformRoutes>();
    routes->session = platform::detect_session([](const char* name) { return std::getenv(name); });
    const auto& session = routes->session;

    platform::ShortcutOffer offer;
    std::string portal_error;
    if (session.wayland()) {
        if (auto portal = shell::PortalShortcuts::open(options.portal)) {
            offer.portal_version = (*portal)->version();
            routes->portal = std::move(*portal);
        } else {
            portal_error = portal.error();
        }
        offer.gnome_keybinding_schema = session.desktop == platform::DesktopKind::gnome &&
                                        shell::GnomeKeybindings::open({.program = trigger_program()}).ok();
    }
    routes->shortcuts = platform::choose_shortcut_route(session, offer);
    const auto route = routes->shortcuts.route;
    if (route != platform::ShortcutRoute::portal) routes->portal.reset();

    switch (route) {
        case platform::ShortcutRoute::x11:
            keyhook::use_x11_tap();
            if (options.x11_hotkeys) {
                if (auto hotkeys = shell::X11HotKeys::open(main_thread)) {
                    routes->hotkeys = std::move(*hotkeys);
                } else {
                    log->warn("[STARTUP] no global shortcuts: {}", hotkeys.error());
                }
            }
            break;
        case platform::ShortcutRoute::portal:
            keyhook::use_desktop_shortcuts(*routes->portal);
            routes->hotkeys = std::make_unique<platform::DesktopHotKeys>(*routes->portal, main_thread);
            break;
        case platform::ShortcutRoute::gnome_keybindings: {
            keyhook::use_no_tap(no_listener_reason(session, route));
            auto gnome = shell::GnomeKeybindings::open({.program = trigger_program()});
            if (gnome) routes->hotkeys = std::move(*gnome);
            break;
        }
        case platform::ShortcutRoute::trigger_lines:
            keyhook::use_no_tap(no_listener_reason(session, route));
            routes->hotkeys = std::make_unique<platform::TriggerLineHotKeys>(session.desktop, trigger_program());
            break;
        case platform::ShortcutRoute::none:
            // Without a display the X11 tap reports that it has none, as before.
            keyhook::use_x11_tap();
            break;
    }
    const std::string desktop =
        session.desktop_name.empty() ? std::string("XDG_CURRENT_DESKTOP unset")
                                     : fmt::format("XDG_CURRENT_DESKTOP={}", session.desktop_name);
    log->info("[Platform] {} ({}) on {} ({}); scene shortcuts, Escape and key events: {}, because {}{}",
              platform::session_name(session.kind), session.why, platform::desktop_label(session.desktop), desktop,
              platform::route_name(route), routes->shortcuts.reason,
              portal_error.empty() ? std::string() : fmt::format(" ({})", portal_error));
    return routes;
}

PressService::PressService(const std::unique_ptr<bridge::SingleInstance>& instance, keyhook::PressTarget target)
    : instance_(instance) {
    if (instance_ == nullptr) return;
    instance_->on_press([target](const bridge::Press& press) { return keyhook::take_press(target, press); });
}

PressService::~PressService() {
    if (instance_ != nullptr) instance_->on_press(nullptr);
}

InstanceOutcome acquire_headless_instance(const std::vector<std::string>& urls) {
    const auto log = logging::logger(kRoutesTarget);
    auto dir = bridge::bridge_file_dir();
    if (!dir) {
        log->warn("[STARTUP] no single-instance lock ({}): tiloma --trigger cannot reach this run", dir.error());
        return {};
    }
    auto acquired = bridge::SingleInstance::acquire(*dir, bridge::deep_links_in(urls), [](std::vector<std::string>) {
        logging::logger(kRoutesTarget)->info("[SingleInstance] a later start came; this run has no window to show");
    });
    if (!acquired) {
        log->warn("[STARTUP] no single-instance lock ({}): tiloma --trigger cannot reach this run", acquired.error());
        return {};
    }
    if (acquired->handed_over) {
        std::fprintf(stderr, "tiloma: an instance already runs for this user; it took this start\n");
        return {nullptr, 0};
    }
    return {std::move(acquired->primary), std::nullopt};
}

int send_press(const bridge::Press& press) {
    auto dir = bridge::bridge_file_dir();
    if (!dir) {
        std::fprintf(stderr, "tiloma: %s\n", dir.error().c_str());
        return 1;
    }
    if (auto sent = bridge::send_press(*dir, press); !sent) {
        std::fprintf(stderr, "tiloma: %s\n", sent.error().c_str());
        return 1;
    }
    return 0;
}

}  // namespace program
