/*
 * Turns shortcut text into a modifier mask plus one key code, and back into a single canonical
 * spelling. Two constant tables drive it: the parser splits the text at each plus sign and looks
 * up every token, ignoring ASCII case, first among the modifiers and then among the keys.
 * Whichever alias was typed, the table's own code is stored, so equal combinations normalise to
 * equal text.
 */
#include "platform/hotkeys.h"

#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "utils/text.h"

namespace platform {

namespace {

struct KeyName {
    // The canonical spelling, returned to callers as a view of a string literal, which lives as
    // long as the program.
    std::string_view code;
    // Further names, upper case; empty where none.
    std::array<std::string_view, 3> aliases{};
};

// Aliases are compared as written with the upper-cased token, so a lower-case letter in one would
// never match. The first matching entry wins, so names must stay unique across the table.
constexpr KeyName kKeys[] = {
    {"KeyA", {"A"}}, {"KeyB", {"B"}}, {"KeyC", {"C"}}, {"KeyD", {"D"}}, {"KeyE", {"E"}}, {"KeyF", {"F"}},
    {"KeyG", {"G"}}, {"KeyH", {"H"}}, {"KeyI", {"I"}}, {"KeyJ", {"J"}}, {"KeyK", {"K"}}, {"KeyL", {"L"}},
    {"KeyM", {"M"}}, {"KeyN", {"N"}}, {"KeyO", {"O"}}, {"KeyP", {"P"}}, {"KeyQ", {"Q"}}, {"KeyR", {"R"}},
    {"KeyS", {"S"}}, {"KeyT", {"T"}}, {"KeyU", {"U"}}, {"KeyV", {"V"}}, {"KeyW", {"W"}}, {"KeyX", {"X"}},
    {"KeyY", {"Y"}}, {"KeyZ", {"Z"}},
    {"Digit0", {"0"}}, {"Digit1", {"1"}}, {"Digit2", {"2"}}, {"Digit3", {"3"}}, {"Digit4", {"4"}},
    {"Digit5", {"5"}}, {"Digit6", {"6"}}, {"Digit7", {"7"}}, {"Digit8", {"8"}}, {"Digit9", {"9"}},
    {"Backquote", {"`"}}, {"Backslash", {"\\"}}, {"BracketLeft", {"["}}, {"BracketRight", {"]"}},
    {"Comma", {","}}, {"Minus", {"-"}}, {"Period", {"."}}, {"Slash", {"/"}}, {"Semicolon", {";"}},
    {"Equal", {"="}}, {"Quote", {"'"}},
    {"F1"}, {"F2"}, {"F3"}, {"F4"}, {"F5"}, {"F6"}, {"F7"}, {"F8"}, {"F9"}, {"F10"}, {"F11"}, {"F12"},
    {"F13"}, {"F14"}, {"F15"}, {"F16"}, {"F17"}, {"F18"}, {"F19"}, {"F20"}, {"F21"}, {"F22"}, {"F23"}, {"F24"},
    {"Backspace"}, {"CapsLock"}, {"Enter"}, {"Space"}, {"Tab"}, {"Delete"}, {"Insert"}, {"Home"}, {"End"},
    {"PageUp"}, {"PageDown"}, {"Escape", {"ESC"}}, {"PrintScreen"}, {"ScrollLock"}, {"Pause", {"PAUSEBREAK"}},
    {"ArrowUp", {"UP"}}, {"ArrowDown", {"DOWN"}}, {"ArrowLeft", {"LEFT"}}, {"ArrowRight", {"RIGHT"}},
    {"Numpad0", {"NUM0"}}, {"Numpad1", {"NUM1"}}, {"Numpad2", {"NUM2"}}, {"Numpad3", {"NUM3"}},
    {"Numpad4", {"NUM4"}}, {"Numpad5", {"NUM5"}}, {"Numpad6", {"NUM6"}}, {"Numpad7", {"NUM7"}},
    {"Numpad8", {"NUM8"}}, {"Numpad9", {"NUM9"}}, {"NumLock"},
    {"NumpadAdd", {"NUMADD", "NUMPLUS", "NUMPADPLUS"}}, {"NumpadDecimal", {"NUMDECIMAL"}},
    {"NumpadDivide", {"NUMDIVIDE"}}, {"NumpadEnter", {"NUMENTER"}}, {"NumpadEqual", {"NUMEQUAL"}},
    {"NumpadMultiply", {"NUMMULTIPLY"}}, {"NumpadSubtract", {"NUMSUBTRACT"}},
    {"AudioVolumeUp", {"VOLUMEUP"}}, {"AudioVolumeDown", {"VOLUMEDOWN"}}, {"AudioVolumeMute", {"VOLUMEMUTE"}},
    {"MediaPlay"}, {"MediaPause"}, {"MediaPlayPause"}, {"MediaStop"}, {"MediaTrackNext"},
    {"MediaTrackPrevious", {"MEDIATRACKPREV"}},
};

struct ModifierName {
    std::string_view name;  // upper case
    Modifier modifier;
};

// The "command or control" names map to super, not control: "CmdOrCtrl+A" normalises to
// "super+KeyA".
constexpr ModifierName kModifiers[] = {
    {"SHIFT", kShift},          {"CONTROL", kControl},       {"CTRL", kControl},         {"ALT", kAlt},
    {"OPTION", kAlt},           {"SUPER", kSuper},           {"COMMAND", kSuper},        {"CMD", kSuper},
    {"COMMANDORCONTROL", kSuper}, {"COMMANDORCTRL", kSuper}, {"CMDORCTRL", kSuper},      {"CMDORCONTROL", kSuper},
};

std::optional<Modifier> modifier_named(std::string_view token) {
    const std::string upper = utils::to_upper_ascii(token);
    for (const auto& entry : kModifiers) {
        if (entry.name == upper) return entry.modifier;
    }
    return std::nullopt;
}

// The code is upper-cased for the comparison too, so "a", "keya" and "KEYA" all give "KeyA".
std::optional<std::string_view> key_named(std::string_view token) {
    const std::string upper = utils::to_upper_ascii(token);
    for (const auto& key : kKeys) {
        if (utils::to_upper_ascii(key.code) == upper) return key.code;
        for (const auto alias : key.aliases) {
            if (!alias.empty() && alias == upper) return key.code;
        }
    }
    return std::nullopt;
}

// The modifier lookup here only picks the clearer message; the token is refused either way.
utils::Result<std::string_view> key_token(std::string_view token) {
    if (auto key = key_named(token)) return *key;
    if (modifier_named(token)) return utils::fail(fmt::format("\"{}\" is a modifier; a shortcut needs a key", token));
    return utils::fail(fmt::format("unknown key \"{}\"", token));
}

}  // namespace

// The list is built once, on the first call, in table order; being static, it keeps the returned
// span valid.
std::span<const std::string_view> key_codes() {
    static const std::vector<std::string_view> codes = [] {
        std::vector<std::string_view> out;
        for (const auto& key : kKeys) out.push_back(key.code);
        return out;
    }();
    return codes;
}

// For example, "ctrl + Shift+a" yields control and shift with the code "KeyA", which normalized()
// writes as "shift+control+KeyA". Modifiers may come in any order, but the key must be last.
utils::Result<Shortcut> parse_shortcut(std::string_view text) {
    if (text.empty()) return utils::fail("empty shortcut");
    // A lone token must be a key, so "shift" fails as a modifier here, while "ctrl+shift" goes
    // through the loop and fails for having no key.
    if (text.find('+') == std::string_view::npos) {
        auto key = key_token(text);
        if (!key) return std::move(key).take_error();
        return Shortcut{0, *key};
    }
    Shortcut shortcut;
    std::string_view rest = text;
    while (true) {
        const auto plus = rest.find('+');
        // On the last token plus is npos, and substr then takes all that remains.
        const std::string_view token = utils::trim_whitespace(rest.substr(0, plus));
        if (token.empty()) return utils::fail(fmt::format("empty token in \"{}\"", text));
        // A code is already set, so any further token is an error: "a+shift" reports a misplaced
        // modifier, "a+b" two keys.
        if (!shortcut.code.empty()) {
            if (modifier_named(token)) {
                return utils::fail(fmt::format("modifier \"{}\" after the key \"{}\"", token, shortcut.code));
            }
            return utils::fail(fmt::format("two keys: \"{}\" and \"{}\"", shortcut.code, token));
        }
        if (const auto modifier = modifier_named(token)) {
            // Repeats collapse in the mask: "ctrl+control+a" equals "ctrl+a".
            shortcut.modifiers |= *modifier;
        } else {
            auto key = key_token(token);
            if (!key) return std::move(key).take_error();
            shortcut.code = *key;
        }
        if (plus == std::string_view::npos) break;
        // After a trailing plus, as in "ctrl+", the rest is empty and the next round refuses it as
        // an empty token.
        rest.remove_prefix(plus + 1);
    }
    if (shortcut.code.empty()) return utils::fail(fmt::format("no key in \"{}\"", text));
    return shortcut;
}

// The fixed order of modifiers makes the text usable as an identity: DesktopHotKeys builds its ids
// from it, so a change of order or spelling here changes those ids as well.
std::string normalized(const Shortcut& shortcut) {
    std::string text;
    if (shortcut.modifiers & kShift) text += "shift+";
    if (shortcut.modifiers & kControl) text += "control+";
    if (shortcut.modifiers & kAlt) text += "alt+";
    if (shortcut.modifiers & kSuper) text += "super+";
    text += shortcut.code;
    return text;
}

}  // namespace platform
