#pragma once
// Shortcuts that the desktop itself binds for the program (the
// GlobalShortcuts portal on Wayland): each has a stable id, a description
// the desktop shows the user and a preferred trigger the user may change.
// Several owners (the hot-key facility, the key-hook) keep their own sets;
// the desktop holds their union.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/hotkeys.h"
#include "utils/result.h"

namespace platform {

struct DesktopShortcut {
    std::string id;
    std::string description;
    std::optional<std::string> trigger;  // "CTRL+SHIFT+a"; none: the user picks one

    bool operator==(const DesktopShortcut&) const = default;
};

class DesktopShortcuts {
public:
    virtual ~DesktopShortcuts() = default;

    // A bound shortcut went down (pressed) or up (released).
    using OnActivity = std::function<void(const std::string& id, HotKeyState state)>;
    // The desktop's answer to a bind: the ids it bound (possibly fewer than
    // asked), or why it bound none (refused, cancelled by the user, …).
    using OnBound = std::function<void(utils::Result<std::vector<std::string>> bound)>;
    // The desktop ended the binding on its own: every shortcut is unbound
    // until the next bind.
    using OnLost = std::function<void(const std::string& reason)>;

    struct Owner {
        OnActivity on_activity;
        OnLost on_lost;
    };

    // Replaces the owner's shortcuts and binds the union anew; on_bound is
    // called once with the answer. Any thread; nothing waits. The owner's
    // callbacks are called on the desktop's own thread.
    virtual void bind(const std::string& owner, std::vector<DesktopShortcut> shortcuts, Owner callbacks,
                      OnBound on_bound) = 0;

    // Whether each press is followed by a release report (otherwise only
    // presses are reported).
    virtual bool reports_releases() const = 0;
};

}  // namespace platform
