#include "plugins/keyhook/shortcut_keys.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/trigger_keys.h"
#include "plugins/keyhook/key_table.h"

namespace keyhook {

namespace {

struct PageKey {
    std::string_view name;
    std::uint32_t mac_code;
};

// The pages' own code table, read the other way.
constexpr PageKey kPageKeys[] = {
    {"KeyA", 0},   {"KeyS", 1},   {"KeyD", 2},   {"KeyF", 3},   {"KeyH", 4},   {"KeyG", 5},   {"KeyZ", 6},
    {"KeyX", 7},   {"KeyC", 8},   {"KeyV", 9},   {"KeyB", 11},  {"KeyQ", 12},  {"KeyW", 13},  {"KeyE", 14},
    {"KeyR", 15},  {"KeyY", 16},  {"KeyT", 17},  {"KeyO", 31},  {"KeyU", 32},  {"KeyI", 34},  {"KeyP", 35},
    {"KeyL", 37},  {"KeyJ", 38},  {"KeyK", 40},  {"KeyN", 45},  {"KeyM", 46},
    {"Digit1", 18}, {"Digit2", 19}, {"Digit3", 20}, {"Digit4", 21}, {"Digit6", 22}, {"Digit5", 23},
    {"Digit9", 25}, {"Digit7", 26}, {"Digit8", 28}, {"Digit0", 29},
    {"Equal", 24}, {"Minus", 27}, {"BracketRight", 30}, {"BracketLeft", 33}, {"Quote", 39}, {"Semicolon", 41},
    {"Backslash", 42}, {"Comma", 43}, {"Slash", 44}, {"Period", 47}, {"Backquote", 50},
    {"Enter", 36}, {"Tab", 48}, {"Space", 49}, {"Backspace", 51}, {"Escape", 53}, {"Home", 115}, {"PageUp", 116},
    {"End", 119}, {"PageDown", 121}, {"ArrowLeft", 123}, {"ArrowRight", 124}, {"ArrowDown", 125}, {"ArrowUp", 126},
    {"RightCmd", 54}, {"LeftCmd", 55}, {"LeftShift", 56}, {"LeftOption", 58}, {"LeftCtrl", 59},
    {"RightShift", 60}, {"RightOption", 61}, {"RightCtrl", 62}, {"Fn", 63},
    {"F1", 122}, {"F2", 120}, {"F3", 99}, {"F4", 118}, {"F5", 96}, {"F6", 97}, {"F7", 98}, {"F8", 100},
    {"F9", 101}, {"F10", 109}, {"F11", 103}, {"F12", 111},
};

// The PC names of sided keys that the pages read as their own names (the
// default scene's "RightAlt" is the pages' RightOption).
constexpr std::pair<std::string_view, std::string_view> kPcNames[] = {
    {"LeftAlt", "LeftOption"}, {"RightAlt", "RightOption"}, {"LeftWindows", "LeftCmd"}, {"RightWindows", "RightCmd"},
};

}  // namespace

std::optional<std::uint32_t> mac_code_for_page_key(std::string_view name) {
    for (const auto& [pc, page] : kPcNames) {
        if (pc == name) name = page;
    }
    for (const auto& key : kPageKeys) {
        if (key.name == name) return key.mac_code;
    }
    return std::nullopt;
}

utils::Result<std::vector<KeyEventPayload>> shortcut_key_events(std::string_view shortcut, KeyAction action) {
    std::vector<std::string> names;
    for (auto& name : platform::parse_page_shortcut(shortcut)) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    if (names.empty()) return utils::fail(std::string("the shortcut names no key"));
    std::vector<KeyEventPayload> events;
    for (const auto& name : names) {
        const auto code = mac_code_for_page_key(name);
        if (!code) return utils::fail(fmt::format("the key \"{}\" of {} never reaches the pages", name, shortcut));
        events.push_back({std::string(key_name(*code)), *code, action == KeyAction::press ? "down" : "up"});
    }
    if (action == KeyAction::release) std::reverse(events.begin(), events.end());
    return events;
}

}  // namespace keyhook
