#pragma once
// The global-hot-key facility of a desktop that offers no way for a program
// to bind keys (a Wayland session without the shortcuts portal, where the
// GNOME keybindings cannot be written): every registration is refused with
// the line the user adds to the desktop's own settings, which runs the
// trigger command.

#include <string>

#include "platform/hotkeys.h"
#include "platform/session.h"

namespace platform {

class TriggerLineHotKeys final : public GlobalHotKeys {
public:
    TriggerLineHotKeys(DesktopKind desktop, std::string program);

    utils::Result<void> register_hotkey(const Shortcut& shortcut, HotKeyHandler handler) override;
    utils::Result<void> register_hotkey_for(const Shortcut& shortcut, const HotKeyPurpose& purpose,
                                            HotKeyHandler handler) override;
    // Nothing is ever bound, so every release succeeds.
    utils::Result<void> unregister_hotkey(const Shortcut& shortcut) override;
    utils::Result<void> unregister_all() override;

private:
    DesktopKind desktop_;
    std::string program_;
};

// What the user adds once, on this desktop, to run `command` on the keys:
// sway's bindsym line, or where the desktop's settings take a command.
std::string binding_advice(DesktopKind desktop, const Shortcut& shortcut, const std::string& command);

}  // namespace platform
