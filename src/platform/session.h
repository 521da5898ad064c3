#pragma once
// The desktop session the program runs in, read once from the environment,
// and the route each platform need takes on it. Every platform choice reads
// these; features never ask which desktop they run on.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class SessionKind : std::uint8_t {
    none,      // no display at all
    x11,       // an X11 session: the X server sees every client
    xwayland,  // a Wayland session with an X display for X11 clients only
    wayland,   // a Wayland session without X
};

enum class DesktopKind : std::uint8_t { gnome, kde, wlroots, other };

struct Session {
    SessionKind kind = SessionKind::none;
    DesktopKind desktop = DesktopKind::other;
    std::string desktop_name = {};  // XDG_CURRENT_DESKTOP as given; empty when unset
    std::string why = {};           // the variables that decided the kind

    bool wayland() const { return kind == SessionKind::xwayland || kind == SessionKind::wayland; }
    bool operator==(const Session&) const = default;
};

// Reads WAYLAND_DISPLAY, DISPLAY, XDG_SESSION_TYPE and XDG_CURRENT_DESKTOP.
using Environment = std::function<const char*(const char*)>;
Session detect_session(const Environment& environment);

// "X11 session", "Wayland session with XWayland", "Wayland session".
std::string_view session_name(SessionKind kind);
// "GNOME", "KDE", "a wlroots compositor", "another desktop".
std::string_view desktop_label(DesktopKind desktop);

// How the scene shortcuts, Escape and the key events reach the program.
enum class ShortcutRoute : std::uint8_t {
    x11,                // XGrabKey and XRecord on the X display
    portal,             // the desktop's GlobalShortcuts portal
    gnome_keybindings,  // GNOME custom keybindings running the trigger command
    trigger_lines,      // none: the user binds the trigger command in the desktop's own settings
    none,               // no display
};

// What the desktop offers for the choice; probed once at start.
struct ShortcutOffer {
    // The GlobalShortcuts portal's version property; none when no portal
    // answers on the session bus.
    std::optional<std::uint32_t> portal_version;
    bool gnome_keybinding_schema = false;  // the media-keys schema is installed
};

// The oldest GlobalShortcuts version that is used (1 has Activated; 2 also
// reliably sends Deactivated).
inline constexpr std::uint32_t kMinPortalVersion = 1;

struct ShortcutChoice {
    ShortcutRoute route = ShortcutRoute::none;
    std::string reason;  // one sentence for the start-up log
};

ShortcutChoice choose_shortcut_route(const Session& session, const ShortcutOffer& offer);

// "X11 key grabs", "the GlobalShortcuts portal", …
std::string_view route_name(ShortcutRoute route);

// Where the windows are made.
enum class WindowRoute : std::uint8_t {
    x11,          // GTK on its X11 backend (also on XWayland)
    layer_shell,  // GTK on Wayland; the float panel an overlay layer at its place
    wayland,      // GTK on Wayland; the compositor places every window
    none,         // no windows (no display, or a headless run)
};

// How the paste keys reach the focused application.
enum class PasteRoute : std::uint8_t {
    xtest,           // XTEST on an X11 session
    remote_desktop,  // the desktop's RemoteDesktop portal (keyboard device)
    wtype,           // wtype on a compositor with the virtual-keyboard protocol
    x11_clients,     // XTEST on XWayland: X11 applications only
    none,
};

// Whose clipboard the paste goes through.
enum class ClipboardRoute : std::uint8_t {
    x11,           // the X CLIPBOARD (on XWayland the compositor bridges it)
    wl_clipboard,  // wl-copy and wl-paste
    none,
};

// How the application in front is known (the terminal rule, the
// correction log's application, the review's raise).
enum class FrontmostRoute : std::uint8_t {
    x11,          // _NET_ACTIVE_WINDOW
    sway,         // sway's IPC
    x11_clients,  // _NET_ACTIVE_WINDOW on XWayland: X11 applications only
    none,         // unknown
};

// The mouse tap and selection of in-place correction.
enum class PointerRoute : std::uint8_t {
    x11,          // XInput 2 and PRIMARY
    x11_clients,  // the same on XWayland: X11 applications only
    none,
};

// What the desktop offers beyond the session; probed once at start.
struct DesktopOffer {
    // The RemoteDesktop portal's version, when it answers and offers a keyboard.
    std::optional<std::uint32_t> remote_desktop_version = {};
    bool wtype = false;         // wtype reaches the compositor
    bool wl_clipboard = false;  // wl-copy and wl-paste run
    bool sway_ipc = false;      // swaymsg reaches sway
    bool layer_shell = false;   // the compositor has the layer-shell protocol
    bool windows = true;        // the run makes windows (not a headless one)
};

template <class Route>
struct RouteChoice {
    Route route;
    std::string reason;  // one clause for the start-up log
};

struct DesktopRoutes {
    RouteChoice<WindowRoute> windows;
    RouteChoice<PasteRoute> paste;
    RouteChoice<ClipboardRoute> clipboard;
    RouteChoice<FrontmostRoute> frontmost;
    RouteChoice<PointerRoute> pointer;
};

DesktopRoutes choose_desktop_routes(const Session& session, const DesktopOffer& offer);

// Whether GTK must run on its X11 backend: the session has an X display
// (X11, or XWayland, where the float panel keeps its place, stays on top
// and is transparent as on X11).
bool windows_on_x11(const Session& session);

std::string_view route_name(WindowRoute route);
std::string_view route_name(PasteRoute route);
std::string_view route_name(ClipboardRoute route);
std::string_view route_name(FrontmostRoute route);
std::string_view route_name(PointerRoute route);

}  // namespace platform
