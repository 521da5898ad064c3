/*
 * Refuses every hot-key registration with an error that tells the user how to bind the keys by
 * hand. register_hotkey forwards to register_hotkey_for, which builds the command line from the
 * program path and the purpose, quoting words through shell_word, and binding_advice sets it into
 * the wording for the desktop. Nothing is registered, so the object holds only the desktop kind
 * and the program.
 */
#include "platform/trigger_lines.h"

#include <fmt/format.h>

#include "platform/trigger_keys.h"

namespace platform {

namespace {

// Quoted for a shell-like command line when it holds anything but plain
// characters.
std::string shell_word(const std::string& word) {
    // An empty word counts as not plain and comes out as '', since otherwise it would vanish from
    // the command line.
    const bool plain = !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                               "0123456789_-./:=@") == std::string::npos;
    if (plain) return word;
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
            // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
            // escaped quote added and the quoting opened again: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace

// Each desktop gets the keys in its own notation: sway's list, the portal text for KDE, the
// angle-bracket accelerator for GNOME. Other desktops leave the switch for the general sentence,
// which uses the portal text. The command goes in as given, so the caller must have quoted its
// words.
std::string binding_advice(DesktopKind desktop, const Shortcut& shortcut, const std::string& command) {
    switch (desktop) {
        case DesktopKind::wlroots:
            return fmt::format("add the line \"bindsym {} exec {}\" to ~/.config/sway/config (other wlroots "
                               "compositors take the same command in their own syntax) and reload it",
                               sway_keys(shortcut), command);
        case DesktopKind::kde:
            return fmt::format("add a custom shortcut {} that runs \"{}\" in System Settings, Shortcuts",
                               portal_trigger(shortcut), command);
        case DesktopKind::gnome:
            return fmt::format("add a custom shortcut {} that runs \"{}\" in Settings, Keyboard, Custom Shortcuts",
                               gnome_accelerator(shortcut), command);
        case DesktopKind::other: break;
    }
    return fmt::format("bind {} to the command \"{}\" in the desktop's keyboard settings", portal_trigger(shortcut),
                       command);
}

TriggerLineHotKeys::TriggerLineHotKeys(DesktopKind desktop, std::string program)
    : desktop_(desktop), program_(std::move(program)) {}

utils::Result<void> TriggerLineHotKeys::register_hotkey(const Shortcut& shortcut, HotKeyHandler handler) {
    return register_hotkey_for(shortcut, {}, std::move(handler));
}

// The handler is dropped unused, because the desktop starts the command instead of calling back
// into this process.
utils::Result<void> TriggerLineHotKeys::register_hotkey_for(const Shortcut& shortcut, const HotKeyPurpose& purpose,
                                                            HotKeyHandler) {
    // A cancel purpose wins over any scene id. Without a scene id the literal word SCENE_ID stands
    // in the command for the user to replace.
    const std::string command = shell_word(program_) + (purpose.cancel ? std::string(" --cancel")
                                                                       : " --trigger " + shell_word(purpose.scene_id.empty()
                                                                                                        ? "SCENE_ID"
                                                                                                        : purpose.scene_id));
    return utils::fail(fmt::format("this desktop offers no global shortcuts to programs (a Wayland session without "
                                   "the GlobalShortcuts portal); {}",
                                   binding_advice(desktop_, shortcut, command)));
}

utils::Result<void> TriggerLineHotKeys::unregister_hotkey(const Shortcut&) { return {}; }

utils::Result<void> TriggerLineHotKeys::unregister_all() { return {}; }

}  // namespace platform
