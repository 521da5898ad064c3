#pragma once
// The desktop's global hot keys: the shortcut text a page gives, the key
// combination it names, and the facility that binds combinations system-wide.
//
// Shortcut text: modifier tokens, then one key token, joined by "+"; tokens
// of a text with a "+" are trimmed, a single token is taken as it stands and
// is never a modifier; letter case is ignored. Keys are named by their
// physical position (KeyboardEvent code names such as "KeyA", "Digit1",
// "ArrowUp", "NumpadAdd", with aliases like "A", "1", "UP", "NUMADD").

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace platform {

enum Modifier : std::uint8_t {
    kShift = 1,
    kControl = 2,
    kAlt = 4,
    kSuper = 8,  // also Command
};

struct Shortcut {
    std::uint8_t modifiers = 0;  // Modifier bits
    std::string_view code;       // code name, pointing into key_codes()
    bool operator==(const Shortcut&) const = default;
};

// Every key a shortcut can name, by code name.
std::span<const std::string_view> key_codes();

// The combination the text names, or why it names none.
utils::Result<Shortcut> parse_shortcut(std::string_view text);

// "shift+", "control+", "alt+", "super+" for the modifiers present, in that
// order, then the code name: "shift+control+KeyA".
std::string normalized(const Shortcut& shortcut);

enum class HotKeyState : std::uint8_t { pressed, released };

// Called on the main thread once when the combination goes down and once
// when it comes up again; a key held down is one press.
using HotKeyHandler = std::function<void(HotKeyState)>;

// What a combination is bound for. Desktops that run a command for a key
// (GNOME's custom keybindings) or list the bindings for the user (the
// shortcuts portal) need it; X11 grabs do not.
struct HotKeyPurpose {
    std::string scene_id;  // a scene's shortcut: the scene it starts and stops
    bool cancel = false;   // the Escape cancel key
};

// The facility. Each call may be made from any thread: the work is done on
// the main thread and the caller waits for it. Failures carry a text.
class GlobalHotKeys {
public:
    virtual ~GlobalHotKeys() = default;

    // As register_hotkey, saying what the combination is for.
    virtual utils::Result<void> register_hotkey_for(const Shortcut& shortcut, const HotKeyPurpose& purpose,
                                                    HotKeyHandler handler) {
        (void)purpose;
        return register_hotkey(shortcut, std::move(handler));
    }

    // A sentence a successful registration answers with, where the desktop
    // binds the key in its own settings rather than for this run; none.
    virtual std::optional<std::string> registration_note() const { return std::nullopt; }

    // Fails when the combination is already registered here, is held by
    // another program, or has no key on this keyboard.
    virtual utils::Result<void> register_hotkey(const Shortcut& shortcut, HotKeyHandler handler) = 0;

    // Releases one combination; one not registered here is already released.
    virtual utils::Result<void> unregister_hotkey(const Shortcut& shortcut) = 0;

    // Releases every combination registered here.
    virtual utils::Result<void> unregister_all() = 0;
};

}  // namespace platform
