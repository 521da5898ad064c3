/*
 * Turns a few environment variables into a Session, then maps that Session and the probed offers
 * to one route per platform need, each with a reason in words. Detection comes first, since the
 * choosers branch on the session's kind before they look at what the desktop offers. The choosers
 * keep no state and probe nothing themselves, so equal inputs give equal routes. The naming
 * functions turn the enum values into text for people to read.
 */
#include "platform/session.h"

#include <fmt/format.h>

#include "utils/text.h"

namespace platform {

namespace {

// An empty environment function, an unset variable and one set to nothing all come out as an empty
// view, so callers test only empty(). The view points at the characters the environment returned
// and copies nothing.
std::string_view variable(const Environment& environment, const char* name) {
    const char* value = environment ? environment(name) : nullptr;
    return value == nullptr ? std::string_view() : std::string_view(value);
}

// XDG_CURRENT_DESKTOP is a colon-separated list, most specific first.
DesktopKind desktop_of(std::string_view names) {
    // Lowering the whole list once lets the names below be compared in lower case: "ubuntu:GNOME"
    // becomes "ubuntu:gnome", whose first name matches nothing and whose second gives gnome.
    const std::string lower = utils::to_lower_ascii(names);
    std::size_t start = 0;
    // With <= an empty text or a trailing colon yields one empty name, which matches nothing. The
    // last name sets end to the size, so start becomes size + 1 and the loop ends.
    while (start <= lower.size()) {
        std::size_t end = lower.find(':', start);
        if (end == std::string::npos) end = lower.size();
        const std::string_view name = std::string_view(lower).substr(start, end - start);
        // Names are compared whole, not by prefix, and the first one recognised decides; unknown
        // names are passed over rather than ending the search.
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

// The desktop is worked out apart from the kind, so it can be known even when no display is.
// XDG_SESSION_TYPE counts only when it is exactly "wayland"; any other value leaves the decision
// to the two display variables.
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
        // WAYLAND_DISPLAY=wayland-0 with DISPLAY=:0 gives xwayland and the text
        // "WAYLAND_DISPLAY=wayland-0, DISPLAY=:0"; with DISPLAY empty the kind is wayland and the
        // text ends in ", DISPLAY unset".
        session.kind = x_display.empty() ? SessionKind::wayland : SessionKind::xwayland;
        session.why = wayland_display.empty() ? fmt::format("XDG_SESSION_TYPE=wayland, WAYLAND_DISPLAY unset")
                                              : fmt::format("WAYLAND_DISPLAY={}", wayland_display);
        session.why += x_display.empty() ? ", DISPLAY unset" : fmt::format(", DISPLAY={}", x_display);
    } else if (!x_display.empty()) {
        session.kind = SessionKind::x11;
        session.why = fmt::format("DISPLAY={}, WAYLAND_DISPLAY unset", x_display);
    } else {
        // The kind keeps its default, none, which the choosers below answer with their own none
        // routes.
        session.why = "neither WAYLAND_DISPLAY nor DISPLAY is set";
    }
    return session;
}

std::string_view session_name(SessionKind kind) {
    switch (kind) {
        case SessionKind::x11: return "X11 session";
        case SessionKind::xwayland: return "Wayland session with XWayland";
        case SessionKind::wayland: return "Wayland session";
        // none leaves the switch for the shared return, which also answers a value outside the
        // enum. With no default label, a compiler can warn when a new kind is not handled here.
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

// Routes are tried from the most to the least automatic: X11 grabs, the portal, GNOME's
// keybindings, then keys the user binds by hand. After the first two tests the session is a
// Wayland one, with or without XWayland, and both are treated alike.
ShortcutChoice choose_shortcut_route(const Session& session, const ShortcutOffer& offer) {
    if (session.kind == SessionKind::none) return {ShortcutRoute::none, "there is no display"};
    if (session.kind == SessionKind::x11) {
        return {ShortcutRoute::x11, "an X11 session: the X server sees the keys of every application"};
    }
    // The optional is tested before it is read. A portal that answers with version 0 is below the
    // minimum of 1 and counts as missing, though the reason then names its version instead of
    // saying that none answers.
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
    // GNOME gets here only without a usable portal. Without the schema it falls through to the
    // trigger lines like any other desktop.
    if (session.desktop == DesktopKind::gnome && offer.gnome_keybinding_schema) {
        return {ShortcutRoute::gnome_keybindings,
                fmt::format("a Wayland session on GNOME: X11 grabs see only X11 applications and {}", missing)};
    }
    return {ShortcutRoute::trigger_lines,
            fmt::format("a Wayland session on {}: X11 grabs see only X11 applications and {}",
                        desktop_label(session.desktop), missing)};
}

// True for the same two kinds for which choose_windows picks WindowRoute::x11; the two have to
// change together, or GTK's backend would not fit the route. It looks at the session alone, so it
// can be true in a run that makes no windows.
bool windows_on_x11(const Session& session) {
    return session.kind == SessionKind::x11 || session.kind == SessionKind::xwayland;
}

std::string_view route_name(WindowRoute route) {
    switch (route) {
        case WindowRoute::x11: return "GTK on X11";
        case WindowRoute::layer_shell: return "GTK on Wayland with the float panel as an overlay layer";
        case WindowRoute::wayland: return "GTK on Wayland, placed by the compositor";
        case WindowRoute::none: break;
    }
    return "none";
}

std::string_view route_name(PasteRoute route) {
    switch (route) {
        case PasteRoute::xtest: return "XTEST";
        case PasteRoute::remote_desktop: return "the RemoteDesktop portal";
        case PasteRoute::wtype: return "wtype";
        case PasteRoute::x11_clients: return "XTEST, X11 applications only";
        case PasteRoute::none: break;
    }
    return "none";
}

std::string_view route_name(ClipboardRoute route) {
    switch (route) {
        case ClipboardRoute::x11: return "the X CLIPBOARD";
        case ClipboardRoute::wl_clipboard: return "wl-copy and wl-paste";
        case ClipboardRoute::none: break;
    }
    return "none";
}

std::string_view route_name(FrontmostRoute route) {
    switch (route) {
        case FrontmostRoute::x11: return "_NET_ACTIVE_WINDOW";
        case FrontmostRoute::sway: return "sway's IPC";
        case FrontmostRoute::x11_clients: return "_NET_ACTIVE_WINDOW, X11 applications only";
        case FrontmostRoute::none: break;
    }
    // Here none means the application in front cannot be told, so the text differs from the "none"
    // of the other routes.
    return "unknown";
}

std::string_view route_name(PointerRoute route) {
    switch (route) {
        case PointerRoute::x11: return "XInput 2";
        case PointerRoute::x11_clients: return "XInput 2, X11 applications only";
        case PointerRoute::none: break;
    }
    return "off";
}

namespace {

RouteChoice<WindowRoute> choose_windows(const Session& session, const DesktopOffer& offer) {
    // Tested before the session, so a headless run gets this reason whether or not there is a
    // display.
    if (!offer.windows) return {WindowRoute::none, "the run makes no windows"};
    switch (session.kind) {
        case SessionKind::x11: return {WindowRoute::x11, "an X11 session"};
        case SessionKind::xwayland:
            return {WindowRoute::x11,
                    "an X display exists: the float panel keeps its place, stays on top and is transparent"};
        case SessionKind::wayland:
            // Layer-shell matters only without an X display; on XWayland the X11 route has already
            // been taken, even if the compositor offers the protocol.
            if (offer.layer_shell) return {WindowRoute::layer_shell, "no X display; the compositor has layer-shell"};
            return {WindowRoute::wayland, "no X display and no layer-shell: the compositor places the float panel"};
        case SessionKind::none: break;
    }
    return {WindowRoute::none, "there is no display"};
}

RouteChoice<PasteRoute> choose_paste(const Session& session, const DesktopOffer& offer) {
    if (session.kind == SessionKind::none) return {PasteRoute::none, "there is no display"};
    if (session.kind == SessionKind::x11) return {PasteRoute::xtest, "an X11 session: XTEST reaches every application"};
    // Any version will do, as its presence already means a keyboard is offered; the shortcut
    // portal, by contrast, has a minimum version.
    if (offer.remote_desktop_version) {
        return {PasteRoute::remote_desktop,
                fmt::format("a Wayland session: XTEST reaches X11 applications only, and the RemoteDesktop portal "
                            "(version {}) offers a keyboard",
                            *offer.remote_desktop_version)};
    }
    if (offer.wtype) {
        return {PasteRoute::wtype,
                "a Wayland session without the RemoteDesktop portal: wtype reaches the compositor"};
    }
    // The last resort needs an X display, so a pure Wayland session goes on to none.
    if (session.kind == SessionKind::xwayland) {
        return {PasteRoute::x11_clients,
                "a Wayland session with neither the RemoteDesktop portal nor wtype: XTEST reaches X11 applications "
                "only"};
    }
    return {PasteRoute::none, "a Wayland session with neither the RemoteDesktop portal nor wtype"};
}

RouteChoice<ClipboardRoute> choose_clipboard(const Session& session, const DesktopOffer& offer) {
    switch (session.kind) {
        case SessionKind::x11: return {ClipboardRoute::x11, "an X11 session"};
        case SessionKind::xwayland:
            // Only wlroots desktops leave the X CLIPBOARD here, and only when wl-clipboard runs;
            // otherwise XWayland keeps the X route, whatever tools are present.
            if (session.desktop == DesktopKind::wlroots && offer.wl_clipboard) {
                return {ClipboardRoute::wl_clipboard,
                        "a wlroots compositor bridges the X CLIPBOARD only while an X11 window has the focus, and "
                        "wl-clipboard runs"};
            }
            return {ClipboardRoute::x11, "an X display exists: the compositor bridges its CLIPBOARD to Wayland"};
        case SessionKind::wayland:
            if (offer.wl_clipboard) return {ClipboardRoute::wl_clipboard, "no X display; wl-clipboard runs"};
            return {ClipboardRoute::none, "no X display and no wl-clipboard (wl-copy, wl-paste)"};
        case SessionKind::none: break;
    }
    return {ClipboardRoute::none, "there is no display"};
}

RouteChoice<FrontmostRoute> choose_frontmost(const Session& session, const DesktopOffer& offer) {
    if (session.kind == SessionKind::none) return {FrontmostRoute::none, "there is no display"};
    if (session.kind == SessionKind::x11) return {FrontmostRoute::x11, "an X11 session"};
    // Asked before XWayland because sway also knows its Wayland windows, while _NET_ACTIVE_WINDOW
    // covers X11 ones. The answering socket decides, not the desktop's name.
    if (offer.sway_ipc) return {FrontmostRoute::sway, "sway answers on its IPC socket"};
    if (session.kind == SessionKind::xwayland) {
        return {FrontmostRoute::x11_clients,
                "a Wayland session without sway's IPC: a Wayland application in front is unknown"};
    }
    return {FrontmostRoute::none, "a Wayland session without sway's IPC: the application in front is unknown"};
}

// Takes no offer, since nothing probed could change the result: the session's kind settles it.
RouteChoice<PointerRoute> choose_pointer(const Session& session) {
    switch (session.kind) {
        case SessionKind::x11: return {PointerRoute::x11, "an X11 session"};
        case SessionKind::xwayland:
            return {PointerRoute::x11_clients,
                    "Wayland has no global pointer tap: selections in Wayland applications are not seen"};
        case SessionKind::wayland: return {PointerRoute::none, "Wayland has no global pointer tap"};
        case SessionKind::none: break;
    }
    return {PointerRoute::none, "there is no display"};
}

}  // namespace

// The five choices do not depend on one another, so their routes may mix. On XWayland under sway
// with wtype, wl-clipboard and sway's IPC but no RemoteDesktop portal, windows go to x11, paste to
// wtype, the clipboard to wl_clipboard, frontmost to sway and the pointer to x11_clients.
DesktopRoutes choose_desktop_routes(const Session& session, const DesktopOffer& offer) {
    return {choose_windows(session, offer), choose_paste(session, offer), choose_clipboard(session, offer),
            choose_frontmost(session, offer), choose_pointer(session)};
}

}  // namespace platform
