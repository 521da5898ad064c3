#include "platform/session.h"

#include <fmt/format.h>

#include "utils/text.h"

namespace platform {

namespace {

std::string_view variable(const Environment& environment, const char* name) {
    const char* value = environment ? environment(name) : nullptr;
    return value == nullptr ? std::string_view() : std::string_view(value);
}

// XDG_CURRENT_DESKTOP is a colon-separated list, most specific first.
DesktopKind desktop_of(std::string_view names) {
    const std::string lower = utils::to_lower_ascii(names);
    std::size_t start = 0;
    while (start <= lower.size()) {
        std::size_t end = lower.find(':', start);
        if (end == std::string::npos) end = lower.size();
        const std::string_view name = std::string_view(lower).substr(start, end - start);
        if (name == "gnome" || name == "gnome-classic" || name == "gnome-flashback") return DesktopKind::gnome;
        if (name == "kde") return DesktopKind::kde;
        if (name == "sway" || name == "wlroots" || name == "river" || name == "labwc" || name == "wayfire" ||
            name == "hyprland" || name == "niri") {
            return DesktopKind::wlroots;
        }
        start = end + 1;
    }
    return DesktopKind::other;
}

}  // namespace

Session detect_session(const Environment& environment) {
    const std::string_view wayland_display = variable(environment, "WAYLAND_DISPLAY");
    const std::string_view x_display = variable(environment, "DISPLAY");
    const std::string_view session_type = variable(environment, "XDG_SESSION_TYPE");
    Session session;
    session.desktop_name = std::string(variable(environment, "XDG_CURRENT_DESKTOP"));
    session.desktop = desktop_of(session.desktop_name);
    // A Wayland session whose WAYLAND_DISPLAY was not passed on still puts
    // the X display on XWayland, which sees X11 clients only.
    const bool wayland = !wayland_display.empty() || session_type == "wayland";
    if (wayland) {
        session.kind = x_display.empty() ? SessionKind::wayland : SessionKind::xwayland;
        session.why = wayland_display.empty() ? fmt::format("XDG_SESSION_TYPE=wayland, WAYLAND_DISPLAY unset")
                                              : fmt::format("WAYLAND_DISPLAY={}", wayland_display);
        session.why += x_display.empty() ? ", DISPLAY unset" : fmt::format(", DISPLAY={}", x_display);
    } else if (!x_display.empty()) {
        session.kind = SessionKind::x11;
        session.why = fmt::format("DISPLAY={}, WAYLAND_DISPLAY unset", x_display);
    } else {
        session.why = "neither WAYLAND_DISPLAY nor DISPLAY is set";
    }
    return session;
}

std::string_view session_name(SessionKind kind) {
    switch (kind) {
        case SessionKind::x11: return "X11 session";
        case SessionKind::xwayland: return "Wayland session with XWayland";
        case SessionKind::wayland: return "Wayland session";
        case SessionKind::none: break;
    }
    return "no desktop session";
}

std::string_view desktop_label(DesktopKind desktop) {
    switch (desktop) {
        case DesktopKind::gnome: return "GNOME";
        case DesktopKind::kde: return "KDE";
        case DesktopKind::wlroots: return "a wlroots compositor";
        case DesktopKind::other: break;
    }
    return "another desktop";
}

std::string_view route_name(ShortcutRoute route) {
    switch (route) {
        case ShortcutRoute::x11: return "X11 key grabs and XRecord";
        case ShortcutRoute::portal: return "the GlobalShortcuts portal";
        case ShortcutRoute::gnome_keybindings: return "GNOME custom keybindings running tiloma --trigger";
        case ShortcutRoute::trigger_lines: return "keys the user binds to tiloma --trigger";
        case ShortcutRoute::none: break;
    }
    return "none";
}

ShortcutChoice choose_shortcut_route(const Session& session, const ShortcutOffer& offer) {
    if (session.kind == SessionKind::none) return {ShortcutRoute::none, "there is no display"};
    if (session.kind == SessionKind::x11) {
        return {ShortcutRoute::x11, "an X11 session: the X server sees the keys of every application"};
    }
    const bool portal = offer.portal_version && *offer.portal_version >= kMinPortalVersion;
    if (portal) {
        return {ShortcutRoute::portal,
                fmt::format("a Wayland session: X11 grabs see only X11 applications, and the GlobalShortcuts "
                            "portal (version {}) answers on the session bus",
                            *offer.portal_version)};
    }
    const std::string missing =
        offer.portal_version
            ? fmt::format("the GlobalShortcuts portal's version {} is older than {}", *offer.portal_version,
                          kMinPortalVersion)
            : std::string("no GlobalShortcuts portal answers on the session bus");
    if (session.desktop == DesktopKind::gnome && offer.gnome_keybinding_schema) {
        return {ShortcutRoute::gnome_keybindings,
                fmt::format("a Wayland session on GNOME: X11 grabs see only X11 applications and {}", missing)};
    }
    return {ShortcutRoute::trigger_lines,
            fmt::format("a Wayland session on {}: X11 grabs see only X11 applications and {}",
                        desktop_label(session.desktop), missing)};
}

}  // namespace platform
