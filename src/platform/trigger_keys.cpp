/*
 * Turns key combinations into the texts in which desktops describe key bindings, by lookup in
 * constant tables. A Shortcut gets its modifier prefix from join_modifiers and its key from
 * keysym_of; the three writers differ only in the modifier names and the marks around them. A
 * scene's text goes through parse_page_shortcut first, which brings its parts to the spelling of
 * the tables, and portal_trigger_for_page then sorts them into modifiers and one key. No state is
 * kept between calls.
 */
#include "platform/trigger_keys.h"

#include <array>
#include <cctype>

#include "utils/text.h"

namespace platform {

namespace {

struct Keysym {
    std::string_view code;
    std::string_view keysym;
};

// Every code name of the hot-key grammar that is not a letter, digit or
// function key.
constexpr Keysym kKeysyms[] = {
    {"Backquote", "grave"}, {"Backslash", "backslash"}, {"BracketLeft", "bracketleft"},
    {"BracketRight", "bracketright"}, {"Comma", "comma"}, {"Minus", "minus"}, {"Period", "period"},
    {"Slash", "slash"}, {"Semicolon", "semicolon"}, {"Equal", "equal"}, {"Quote", "apostrophe"},
    {"Backspace", "BackSpace"}, {"CapsLock", "Caps_Lock"}, {"Enter", "Return"}, {"Space", "space"},
    {"Tab", "Tab"}, {"Delete", "Delete"}, {"Insert", "Insert"}, {"Home", "Home"}, {"End", "End"},
    {"PageUp", "Page_Up"}, {"PageDown", "Page_Down"}, {"Escape", "Escape"}, {"PrintScreen", "Print"},
    {"ScrollLock", "Scroll_Lock"}, {"Pause", "Pause"}, {"ArrowUp", "Up"}, {"ArrowDown", "Down"},
    {"ArrowLeft", "Left"}, {"ArrowRight", "Right"},
    {"Numpad0", "KP_0"}, {"Numpad1", "KP_1"}, {"Numpad2", "KP_2"}, {"Numpad3", "KP_3"}, {"Numpad4", "KP_4"},
    {"Numpad5", "KP_5"}, {"Numpad6", "KP_6"}, {"Numpad7", "KP_7"}, {"Numpad8", "KP_8"}, {"Numpad9", "KP_9"},
    {"NumLock", "Num_Lock"}, {"NumpadAdd", "KP_Add"}, {"NumpadDecimal", "KP_Decimal"},
    {"NumpadDivide", "KP_Divide"}, {"NumpadEnter", "KP_Enter"}, {"NumpadEqual", "KP_Equal"},
    {"NumpadMultiply", "KP_Multiply"}, {"NumpadSubtract", "KP_Subtract"},
    {"AudioVolumeUp", "XF86AudioRaiseVolume"}, {"AudioVolumeDown", "XF86AudioLowerVolume"},
    {"AudioVolumeMute", "XF86AudioMute"}, {"MediaPlay", "XF86AudioPlay"}, {"MediaPause", "XF86AudioPause"},
    {"MediaPlayPause", "XF86AudioPlay"}, {"MediaStop", "XF86AudioStop"}, {"MediaTrackNext", "XF86AudioNext"},
    {"MediaTrackPrevious", "XF86AudioPrev"},
};

// keysym_of returns one-character slices of this string and of kDigits, so those results stay
// valid for the whole run of the program.
constexpr std::string_view kLowerLetters = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kDigits = "0123456789";

// Accepts a capital F and one or two digits: "F5" and "F12" pass, "F", "f5" and "F123" do not. The
// size test comes first, so code[0] is there to read.
bool is_function_key(std::string_view code) {
    if (code.size() < 2 || code.size() > 3 || code[0] != 'F') return false;
    for (char c : code.substr(1)) {
        // std::isdigit is undefined for negative values, which a plain char can hold for a
        // non-ASCII byte; hence the cast, here and in the other character tests.
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
    }
    return true;
}

// A modifier of the scene shortcut vocabulary: its bit and the keysym of
// the key itself.
struct PageModifier {
    std::string_view name;
    Modifier modifier;
    // Used only when the modifier itself ends the shortcut. Beside an ordinary key just the bit
    // counts, so RightCtrl+KeyA becomes "CTRL+a" and the side is lost.
    std::string_view keysym;
};

// Names without a side take the left key's keysym. page_modifier hands out pointers into this
// table and portal_trigger_for_page compares them, so two entries with the same bit, such as
// LeftCtrl and RightCtrl, still count as different keys.
constexpr PageModifier kPageModifiers[] = {
    {"LeftCtrl", kControl, "Control_L"},   {"RightCtrl", kControl, "Control_R"},  {"Ctrl", kControl, "Control_L"},
    {"LeftShift", kShift, "Shift_L"},      {"RightShift", kShift, "Shift_R"},     {"Shift", kShift, "Shift_L"},
    {"LeftOption", kAlt, "Alt_L"},         {"RightOption", kAlt, "Alt_R"},        {"Option", kAlt, "Alt_L"},
    {"LeftAlt", kAlt, "Alt_L"},            {"RightAlt", kAlt, "Alt_R"},           {"Alt", kAlt, "Alt_L"},
    {"LeftCmd", kSuper, "Super_L"},        {"RightCmd", kSuper, "Super_R"},       {"Cmd", kSuper, "Super_L"},
    {"LeftWindows", kSuper, "Super_L"},    {"RightWindows", kSuper, "Super_R"},   {"Windows", kSuper, "Super_L"},
};

struct Alias {
    // In kPageAliases this is compared with lowered text, so an entry with a capital would never
    // match; in kPagePunctuation it is the typed character itself.
    std::string_view lower;
    std::string_view name;
};

constexpr Alias kPageAliases[] = {
    {"ctrl", "Ctrl"},       {"leftctrl", "LeftCtrl"},     {"rightctrl", "RightCtrl"},
    {"alt", "Alt"},         {"leftalt", "LeftAlt"},       {"rightalt", "RightAlt"},
    {"win", "Windows"},     {"leftwin", "LeftWindows"},   {"rightwin", "RightWindows"},
    {"option", "Option"},   {"leftoption", "LeftOption"}, {"rightoption", "RightOption"},
    {"cmd", "Cmd"},         {"leftcmd", "LeftCmd"},       {"rightcmd", "RightCmd"},
    {"shift", "Shift"},     {"leftshift", "LeftShift"},   {"rightshift", "RightShift"},
};

// "+" has no entry because parse_page_shortcut splits at it, so it never arrives as a part.
constexpr Alias kPagePunctuation[] = {
    {";", "Semicolon"}, {"=", "Equal"},     {",", "Comma"},        {"-", "Minus"},     {".", "Period"}, {"/", "Slash"},
    {"`", "Backquote"}, {"[", "BracketLeft"}, {"\\", "Backslash"}, {"]", "BracketRight"}, {"'", "Quote"},
};

// The scene vocabulary's key names outside letters, digits and F-keys that
// a portal trigger can carry (all share the hot-key grammar's code names).
constexpr std::string_view kPageKeys[] = {
    "Enter",  "Tab",    "Space",    "Backspace", "Escape",  "Delete",    "Insert",    "Home",
    "End",    "PageUp", "PageDown", "ArrowUp",   "ArrowDown", "ArrowLeft", "ArrowRight", "Semicolon",
    "Equal",  "Comma",  "Minus",    "Period",    "Slash",   "Backquote", "BracketLeft", "Backslash",
    "BracketRight", "Quote",
};

// Tries the aliases without regard to case, then F-keys, then single characters. Longer words must
// already have their exact spelling: "LeftCtrl" is found through its alias, but "keyk" is returned
// unchanged and matches no table later.
std::string normalize_page_token(std::string_view part) {
    const std::string lower = utils::to_lower_ascii(part);
    for (const auto& alias : kPageAliases) {
        if (alias.lower == lower) return std::string(alias.name);
    }
    // Two characters at least, or a lone "f" would pass the digit test with nothing to check and
    // come out as "F" instead of "KeyF".
    if (part.size() >= 2 && (part[0] == 'F' || part[0] == 'f')) {
        bool digits = true;
        for (char c : part.substr(1)) digits = digits && std::isdigit(static_cast<unsigned char>(c)) != 0;
        if (digits) return utils::to_upper_ascii(part);
    }
    if (part.size() == 1) {
        const char c = part[0];
        if (std::isalpha(static_cast<unsigned char>(c)) != 0) return "Key" + utils::to_upper_ascii(part);
        if (std::isdigit(static_cast<unsigned char>(c)) != 0) return "Digit" + std::string(part);
        for (const auto& punctuation : kPagePunctuation) {
            if (punctuation.lower == part) return std::string(punctuation.name);
        }
    }
    return std::string(part);
}

// Exact, case-sensitive match, meant for names that normalize_page_token has already treated. The
// result points into the constant table and is null for an ordinary key.
const PageModifier* page_modifier(std::string_view name) {
    for (const auto& modifier : kPageModifiers) {
        if (modifier.name == name) return &modifier;
    }
    return nullptr;
}

// Whatever passes here must also give a non-empty keysym_of: portal_trigger_for_page reads an
// empty keysym as "no ordinary key seen yet". A name added to kPageKeys therefore needs an entry
// in kKeysyms too.
bool page_key_has_keysym(std::string_view name) {
    if (name.size() == 4 && name.starts_with("Key") && std::isupper(static_cast<unsigned char>(name[3])) != 0) {
        return true;
    }
    if (name.size() == 6 && name.starts_with("Digit") && std::isdigit(static_cast<unsigned char>(name[5])) != 0) {
        return true;
    }
    if (is_function_key(name)) return true;
    for (const auto key : kPageKeys) {
        if (key == name) return true;
    }
    return false;
}

// names follows the order of kOrder, not the order in which the user wrote the keys. Control and
// Shift give "<Control><Shift>" with "<" and ">", and "CTRL+SHIFT+" with "" and "+"; the trailing
// mark is what joins the key that the caller appends.
std::string join_modifiers(const Shortcut& shortcut, const std::array<std::string_view, 4>& names,
                           std::string_view before, std::string_view after) {
    // Control, Alt, Shift, Super.
    constexpr std::array<Modifier, 4> kOrder = {kControl, kAlt, kShift, kSuper};
    std::string text;
    for (std::size_t i = 0; i < kOrder.size(); ++i) {
        if ((shortcut.modifiers & kOrder[i]) == 0) continue;
        text += before;
        text += names[i];
        text += after;
    }
    return text;
}

}  // namespace

// Letters and digits are computed, F-keys are their own keysym, and the rest is looked up. For an
// F-key the result is a view of the caller's own text, so it must not outlive code; the callers
// here copy it into a string at once.
std::string_view keysym_of(std::string_view code) {
    if (code.size() == 4 && code.starts_with("Key")) {
        const auto letter = code[3];
        // "KeyC" gives 'C' - 'A' = 2, and the slice at 2 is "c".
        if (letter >= 'A' && letter <= 'Z') return kLowerLetters.substr(static_cast<std::size_t>(letter - 'A'), 1);
    }
    if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') {
        return kDigits.substr(static_cast<std::size_t>(code[5] - '0'), 1);
    }
    if (is_function_key(code)) return code;
    for (const auto& entry : kKeysyms) {
        if (entry.code == code) return entry.keysym;
    }
    return {};
}

std::string portal_trigger(const Shortcut& shortcut) {
    return join_modifiers(shortcut, {"CTRL", "ALT", "SHIFT", "LOGO"}, "", "+") + std::string(keysym_of(shortcut.code));
}

std::string gnome_accelerator(const Shortcut& shortcut) {
    return join_modifiers(shortcut, {"Control", "Alt", "Shift", "Super"}, "<", ">") +
           std::string(keysym_of(shortcut.code));
}

// Mod1 and Mod4 are the X modifier names that usually carry Alt and Super.
std::string sway_keys(const Shortcut& shortcut) {
    return join_modifiers(shortcut, {"Ctrl", "Mod1", "Shift", "Mod4"}, "", "+") + std::string(keysym_of(shortcut.code));
}

std::vector<std::string> parse_page_shortcut(std::string_view text) {
    std::vector<std::string> names;
    std::size_t start = 0;
    // The bound includes text.size(), so a text ending in "+" gets one more pass over an empty
    // part, which is dropped. An empty text likewise passes once and gives an empty list.
    while (start <= text.size()) {
        std::size_t end = text.find('+', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view part = utils::trim_whitespace(text.substr(start, end - start));
        if (!part.empty()) names.push_back(normalize_page_token(part));
        // After the last part end is text.size(), so start moves past it and ends the loop before
        // substr could throw.
        start = end + 1;
    }
    return names;
}

// Modifiers may stand before or after the key, and the output order is fixed: "k+Shift+Ctrl" gives
// "CTRL+SHIFT+k".
std::optional<std::string> portal_trigger_for_page(std::string_view text) {
    const auto names = parse_page_shortcut(text);
    if (names.empty()) return std::nullopt;
    Shortcut shortcut;
    std::string keysym;
    const PageModifier* last_modifier = nullptr;
    for (const auto& name : names) {
        if (const auto* modifier = page_modifier(name)) {
            shortcut.modifiers |= modifier->modifier;
            last_modifier = modifier;
            continue;
        }
        // A second ordinary key is refused even when it repeats the first, as in "a+a", since a
        // trigger has room for one.
        if (!keysym.empty() || !page_key_has_keysym(name)) return std::nullopt;
        keysym = std::string(keysym_of(name));
    }
    if (keysym.empty()) {
        // Modifiers alone: the last one is the key, the others hold.
        shortcut.modifiers = 0;
        // Every name is a modifier at this point, because an ordinary key would have filled keysym
        // or ended the call, so page_modifier cannot return null here. LeftCtrl+RightCtrl becomes
        // "CTRL+Control_R", while a repeated RightCtrl stays plain "Control_R".
        for (const auto& name : names) {
            const auto* modifier = page_modifier(name);
            if (modifier != last_modifier) shortcut.modifiers |= modifier->modifier;
        }
        keysym = std::string(last_modifier->keysym);
    }
    return join_modifiers(shortcut, {"CTRL", "ALT", "SHIFT", "LOGO"}, "", "+") + keysym;
}

}  // namespace platform
