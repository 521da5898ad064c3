#include "routes.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "bridge/bridge_file.h"
#include "logging/logging.h"
#include "platform/app_data_dir.h"
#include "platform/desktop_hotkeys.h"
#include "platform/trigger_lines.h"
#include "plugins/keyhook/keyhook.h"
#include "restart.h"
#include "shell/gnome_keybindings.h"
#include "shell/sway_focus.h"
#include "shell/wl_clipboard.h"
#include "shell/wtype_keys.h"
#include "shell/x11_hotkeys.h"
#include "shell/x_desktop_input.h"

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

platform::Session current_session() {
    return platform::detect_session([](const char* name) { return std::getenv(name); });
}

std::filesystem::path remote_desktop_token_file() {
    auto folder = platform::app_data_dir();
    return folder ? *folder / "tiloma-remote-desktop.token" : std::filesystem::path();
}

std::unique_ptr<DesktopInputRoutes> open_desktop_input(const DesktopInputOptions& options) {
    const auto log = logging::logger(kRoutesTarget);
    auto made = std::make_unique<DesktopInputRoutes>();
    auto& routes = *made;
    routes.session = current_session();
    const auto& session = routes.session;
    routes.x11 = shell::make_x_desktop_input({}, options.click_rules);

    platform::DesktopOffer offer;
    offer.windows = options.windows;
    offer.layer_shell = options.layer_shell;
    std::string remote_desktop_error;
    if (session.wayland()) {
        auto opened = shell::PortalRemoteDesktop::open(
            {.portal = options.portal,
             .token_file = options.token_file.empty() ? remote_desktop_token_file() : options.token_file});
        if (opened) {
            offer.remote_desktop_version = (*opened)->version();
            routes.remote_desktop = std::move(*opened);
        } else {
            remote_desktop_error = opened.error();
            offer.wtype = shell::WtypeKeys::probe(routes.commands);
        }
        if (session.kind == platform::SessionKind::wayland || session.desktop == platform::DesktopKind::wlroots) {
            offer.wl_clipboard = shell::WlClipboard::available(routes.commands);
        }
        offer.sway_ipc = shell::SwayFocus::probe(routes.commands);
    }
    routes.routes = platform::choose_desktop_routes(session, offer);
    const auto& chosen = routes.routes;

    platform::ComposedDesktopInput::Parts parts{routes.x11.get(), routes.x11.get(), routes.x11.get(), routes.x11.get()};
    switch (chosen.clipboard.route) {
        case platform::ClipboardRoute::x11: break;
        case platform::ClipboardRoute::wl_clipboard:
            routes.clipboard = std::make_unique<shell::WlClipboard>(routes.commands);
            break;
        case platform::ClipboardRoute::none:
            routes.clipboard = std::make_unique<platform::NoClipboard>(fmt::format("no clipboard: {}", chosen.clipboard.reason));
            break;
    }
    switch (chosen.paste.route) {
        case platform::PasteRoute::xtest: break;
        case platform::PasteRoute::remote_desktop:
            // The desktop asks the user the first time; later runs restore.
            routes.remote_desktop->start();
            break;
        case platform::PasteRoute::wtype:
            routes.keys = std::make_unique<shell::WtypeKeys>(routes.commands, true);
            break;
        case platform::PasteRoute::x11_clients:
            routes.keys = std::make_unique<platform::X11ClientKeys>(
                *routes.x11, *routes.x11,
                "the application in front is a Wayland one, which XTEST does not reach; the RemoteDesktop portal "
                "(GNOME, KDE) or wtype (wlroots compositors) would");
            break;
        case platform::PasteRoute::none:
            routes.keys = std::make_unique<platform::NoKeys>(fmt::format("no route for the paste keys: {}", chosen.paste.reason));
            break;
    }
    if (chosen.paste.route != platform::PasteRoute::remote_desktop) routes.remote_desktop.reset();
    switch (chosen.frontmost.route) {
        case platform::FrontmostRoute::x11:
        case platform::FrontmostRoute::x11_clients: break;
        case platform::FrontmostRoute::sway: routes.focus = std::make_unique<shell::SwayFocus>(routes.commands); break;
        case platform::FrontmostRoute::none: routes.focus = std::make_unique<platform::NoFocusedApplication>(); break;
    }
    if (chosen.pointer.route == platform::PointerRoute::none) routes.pointer = std::make_unique<platform::NoPointer>();
    if (routes.clipboard) parts.clipboard = routes.clipboard.get();
    if (routes.remote_desktop) parts.keys = routes.remote_desktop.get();
    if (routes.keys) parts.keys = routes.keys.get();
    if (routes.focus) parts.focus = routes.focus.get();
    if (routes.pointer) parts.pointer = routes.pointer.get();
    routes.composed = std::make_unique<platform::ComposedDesktopInput>(parts);

    log->info("[Platform] windows: {}, because {}", platform::route_name(chosen.windows.route), chosen.windows.reason);
    log->info("[Platform] paste keys: {}, because {}{}", platform::route_name(chosen.paste.route), chosen.paste.reason,
              remote_desktop_error.empty() || chosen.paste.route == platform::PasteRoute::xtest
                  ? std::string()
                  : fmt::format(" ({})", remote_desktop_error));
    log->info("[Platform] clipboard: {}, because {}", platform::route_name(chosen.clipboard.route),
              chosen.clipboard.reason);
    log->info("[Platform] application in front (terminal rule, correction log, review raise): {}, because {}",
              platform::route_name(chosen.frontmost.route), chosen.frontmost.reason);
    if (chosen.pointer.route == platform::PointerRoute::x11) {
        log->info("[Platform] in-place correction's mouse tap and pick window: {}", platform::route_name(chosen.pointer.route));
    } else {
        log->info("[Platform] in-place correction's mouse tap and pick window: {}, because {}; they are off for "
                  "Wayland applications",
                  platform::route_name(chosen.pointer.route), chosen.pointer.reason);
    }
    if (session.wayland()) {
        log->info("[Platform] the correction log's keyboard fallback is off: on a Wayland session the key-hook hears "
                  "only the bound shortcuts, never the Delete keys of other applications");
    }
    return made;
}

PlatformRoutes::~PlatformRoutes() {
    if (portal) keyhook::forget_desktop_shortcuts();
}

std::unique_ptr<PlatformRoutes> open_platform_routes(platform::MainThread& main_thread, const RouteOptions& options) {
    const auto log = logging::logger(kRoutesTarget);
    auto routes = std::make_unique<PlatformRoutes>();
    routes->session = current_session();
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
