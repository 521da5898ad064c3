#include "plugins/keyhook/key_table.h"

#include <array>

namespace keyhook {

namespace {

constexpr std::array<XkbKey, 114> kXkbKeys = {{
    // Letters, by position.
    {"AC01", 0},  {"AC02", 1},  {"AC03", 2},  {"AC04", 3},  {"AC06", 4},  {"AC05", 5},  {"AB01", 6},
    {"AB02", 7},  {"AB03", 8},  {"AB04", 9},  {"AB05", 11}, {"AD01", 12}, {"AD02", 13}, {"AD03", 14},
    {"AD04", 15}, {"AD06", 16}, {"AD05", 17}, {"AD09", 31}, {"AD07", 32}, {"AD08", 34}, {"AD10", 35},
    {"AC09", 37}, {"AC07", 38}, {"AC08", 40}, {"AB06", 45}, {"AB07", 46},
    // Digits.
    {"AE01", 18}, {"AE02", 19}, {"AE03", 20}, {"AE04", 21}, {"AE06", 22}, {"AE05", 23}, {"AE09", 25},
    {"AE07", 26}, {"AE08", 28}, {"AE10", 29},
    // Punctuation; BKSL is also reached through its alias AC12.
    {"AE12", 24}, {"AE11", 27}, {"AD12", 30}, {"AD11", 33}, {"AC11", 39}, {"AC10", 41}, {"BKSL", 42},
    {"AB08", 43}, {"AB10", 44}, {"AB09", 47}, {"TLDE", 50}, {"LSGT", 10},
    // Editing and navigation.
    {"RTRN", 36}, {"TAB", 48},   {"SPCE", 49}, {"BKSP", 51}, {"ESC", 53},  {"INS", 114}, {"HOME", 115},
    {"PGUP", 116}, {"DELE", 117}, {"END", 119}, {"PGDN", 121}, {"LEFT", 123}, {"RGHT", 124}, {"DOWN", 125},
    {"UP", 126},
    // Modifiers: Super is Command; AltGr (LVL3) is the right Option key.
    {"RWIN", 54}, {"LWIN", 55}, {"LFSH", 56}, {"CAPS", 57}, {"LALT", 58}, {"LCTL", 59}, {"RTSH", 60},
    {"RALT", 61}, {"LVL3", 61}, {"RCTL", 62},
    // Function keys.
    {"FK01", 122}, {"FK02", 120}, {"FK03", 99},  {"FK04", 118}, {"FK05", 96},  {"FK06", 97},  {"FK07", 98},
    {"FK08", 100}, {"FK09", 101}, {"FK10", 109}, {"FK11", 103}, {"FK12", 111}, {"FK13", 105}, {"FK14", 107},
    {"FK15", 113}, {"FK16", 106}, {"FK17", 64},  {"FK18", 79},  {"FK19", 80},  {"FK20", 90},
    // Keypad; Num Lock sits where the Clear key is.
    {"KPDL", 65}, {"KPMU", 67}, {"KPAD", 69}, {"NMLK", 71}, {"KPDV", 75}, {"KPEN", 76}, {"KPSU", 78},
    {"KPEQ", 81}, {"KP0", 82},  {"KP1", 83},  {"KP2", 84},  {"KP3", 85},  {"KP4", 86},  {"KP5", 87},
    {"KP6", 88},  {"KP7", 89},  {"KP8", 91},  {"KP9", 92},
    // Sound keys.
    {"VOL+", 72}, {"VOL-", 73}, {"MUTE", 74},
}};

struct NamedCode {
    std::uint32_t mac_code;
    std::string_view name;
    std::uint32_t side_mask;
};

constexpr std::array<NamedCode, 22> kNamedCodes = {{
    {54, "RightCmd", 0x10},   {55, "LeftCmd", 0x08},     {56, "LeftShift", 0x02}, {58, "LeftOption", 0x20},
    {59, "LeftCtrl", 0x01},   {60, "RightShift", 0x04},  {61, "RightOption", 0x40}, {62, "RightCtrl", 0x2000},
    {63, "Fn", 0},            {96, "F5", 0},   {97, "F6", 0},   {98, "F7", 0},   {99, "F3", 0},   {100, "F8", 0},
    {101, "F9", 0},           {103, "F11", 0}, {109, "F10", 0}, {111, "F12", 0}, {118, "F4", 0},  {120, "F2", 0},
    {122, "F1", 0},           {57, "Other", 0},
}};

const NamedCode* find_named(std::uint32_t mac_code) {
    for (const auto& row : kNamedCodes) {
        if (row.mac_code == mac_code) return &row;
    }
    return nullptr;
}

}  // namespace

std::span<const XkbKey> xkb_key_table() { return kXkbKeys; }

std::uint32_t mac_code_for_xkb_name(std::string_view xkb_name) {
    for (const auto& key : kXkbKeys) {
        if (key.xkb_name == xkb_name) return key.mac_code;
    }
    return kNoMacCode;
}

std::string_view key_name(std::uint32_t mac_code) {
    const NamedCode* row = find_named(mac_code);
    return row != nullptr ? row->name : "Other";
}

std::uint32_t side_mask(std::uint32_t mac_code) {
    const NamedCode* row = find_named(mac_code);
    return row != nullptr ? row->side_mask : 0;
}

}  // namespace keyhook
