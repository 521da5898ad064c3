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
    std::string desktop_name;  // XDG_CURRENT_DESKTOP as given; empty when unset
    std::string why;           // the variables that decided the kind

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

}  // namespace platform
