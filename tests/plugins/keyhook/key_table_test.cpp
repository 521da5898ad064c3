#include "plugins/keyhook/key_table.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "plugins/keyhook/x11.h"

namespace {

// The macOS codes the pages give names to, with those names.
const std::map<std::uint32_t, std::string_view> kPageNamedCodes = {
    {0, "KeyA"},   {1, "KeyS"},   {2, "KeyD"},    {3, "KeyF"},    {4, "KeyH"},    {5, "KeyG"},    {6, "KeyZ"},
    {7, "KeyX"},   {8, "KeyC"},   {9, "KeyV"},    {11, "KeyB"},   {12, "KeyQ"},   {13, "KeyW"},   {14, "KeyE"},
    {15, "KeyR"},  {16, "KeyY"},  {17, "KeyT"},   {31, "KeyO"},   {32, "KeyU"},   {34, "KeyI"},   {35, "KeyP"},
    {37, "KeyL"},  {38, "KeyJ"},  {40, "KeyK"},   {45, "KeyN"},   {46, "KeyM"},   {18, "Digit1"}, {19, "Digit2"},
    {20, "Digit3"}, {21, "Digit4"}, {22, "Digit6"}, {23, "Digit5"}, {25, "Digit9"}, {26, "Digit7"}, {28, "Digit8"},
    {29, "Digit0"}, {24, "Equal"}, {27, "Minus"}, {30, "BracketRight"}, {33, "BracketLeft"}, {39, "Quote"},
    {41, "Semicolon"}, {42, "Backslash"}, {43, "Comma"}, {44, "Slash"}, {47, "Period"}, {50, "Backquote"},
    {36, "Enter"}, {48, "Tab"},   {49, "Space"},  {51, "Backspace"}, {53, "Escape"}, {115, "Home"}, {116, "PageUp"},
    {119, "End"},  {121, "PageDown"}, {123, "ArrowLeft"}, {124, "ArrowRight"}, {125, "ArrowDown"}, {126, "ArrowUp"},
    {54, "RightCmd"}, {55, "LeftCmd"}, {56, "LeftShift"}, {58, "LeftOption"}, {59, "LeftCtrl"}, {60, "RightShift"},
    {61, "RightOption"}, {62, "RightCtrl"}, {63, "Fn"}, {122, "F1"}, {120, "F2"}, {99, "F3"}, {118, "F4"},
    {96, "F5"},    {97, "F6"},    {98, "F7"},     {100, "F8"},    {101, "F9"},    {109, "F10"},   {103, "F11"},
    {111, "F12"},
};

TEST(KeyTable, EveryPageNamedCodeButFnHasAnXKey) {
    std::set<std::uint32_t> reached;
    for (const auto& key : keyhook::xkb_key_table()) reached.insert(key.mac_code);
    for (const auto& [code, name] : kPageNamedCodes) {
        if (name == "Fn") {
            EXPECT_FALSE(reached.contains(code)) << "Fn sends no X event";
        } else {
            EXPECT_TRUE(reached.contains(code)) << name;
        }
    }
}

TEST(KeyTable, NamesAndCodesAreUniqueButForAltGr) {
    std::map<std::string_view, int> names;
    std::map<std::uint32_t, std::set<std::string_view>> by_code;
    for (const auto& key : keyhook::xkb_key_table()) {
        ++names[key.xkb_name];
        by_code[key.mac_code].insert(key.xkb_name);
        EXPECT_NE(key.mac_code, keyhook::kNoMacCode);
    }
    for (const auto& [name, count] : names) EXPECT_EQ(count, 1) << name;
    for (const auto& [code, keys] : by_code) {
        if (code == 61) {
            EXPECT_EQ(keys, (std::set<std::string_view>{"RALT", "LVL3"}));
        } else {
            EXPECT_EQ(keys.size(), 1u) << code;
        }
    }
    EXPECT_FALSE(kPageNamedCodes.contains(keyhook::kNoMacCode));
}

TEST(KeyTable, TheTapNamesModifiersFnAndF1ToF12Only) {
    for (std::uint32_t code = 0; code < 140; ++code) {
        const auto found = kPageNamedCodes.find(code);
        const bool tap_named = found != kPageNamedCodes.end() && ((code >= 54 && code <= 63) || found->second[0] == 'F');
        EXPECT_EQ(keyhook::key_name(code), tap_named ? found->second : "Other") << code;
    }
    EXPECT_EQ(keyhook::key_name(keyhook::kNoMacCode), "Other");
}

TEST(KeyTable, KeycodesFollowTheKeyNamesAndTheirAliases) {
    // A keycode set that names the backslash key AC12 (aliased BKSL) and
    // numbers keys its own way.
    const keyhook::x11::KeyNames names = {{9, "AC01"}, {10, "AC12"}, {11, "PRSC"}, {12, ""}, {255, "FK01"}, {300, "FK02"}};
    const keyhook::x11::KeyAliases aliases = {{"BKSL", "AC12"}, {"ALGR", "RALT"}};
    const auto codes = keyhook::x11::keycode_table(names, aliases);
    EXPECT_EQ(codes[9], 0u);
    EXPECT_EQ(codes[10], 42u);
    EXPECT_EQ(codes[11], keyhook::kNoMacCode);
    EXPECT_EQ(codes[12], keyhook::kNoMacCode);
    EXPECT_EQ(codes[255], 122u);
    EXPECT_EQ(codes[8], keyhook::kNoMacCode);
}

}  // namespace
