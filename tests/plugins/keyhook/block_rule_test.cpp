#include "plugins/keyhook/block_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/spdlog_capture.h"

namespace {

using keyhook::ShortcutBlockRule;

TEST(NormalizeKeyName, Vocabulary) {
    struct Case {
        std::string_view name;
        std::string_view expected;
    };
    const Case cases[] = {
        {"ctrl", "Ctrl"},        {"CTRL", "Ctrl"},          {"LeftCtrl", "LeftCtrl"}, {"rightalt", "RightAlt"},
        {"Shift", "Shift"},      {"WIN", "Windows"},        {"leftwin", "LeftWindows"}, {"RightWin", "RightWindows"},
        {"a", "KeyA"},           {"Z", "KeyZ"},             {"5", "Digit5"},          {".", "Period"},
        {"\\", "Backslash"},     {"'", "Quote"},            {"`", "Backquote"},       {"[", "BracketLeft"},
        {"*", "*"},              {"", ""},                  {"Space", "Space"},       {"space", "space"},
        {"F1", "F1"},            {"Cmd", "Cmd"},            {"option", "option"},     {"ab", "ab"},
        {"\xc3\xa9", "\xc3\xa9"},
    };
    for (const auto& c : cases) EXPECT_EQ(keyhook::normalize_key_name(c.name), c.expected) << c.name;
}

TEST(ShortcutBlock, RulesAndTheirLogs) {
    struct Case {
        std::vector<std::string> shortcuts;
        ShortcutBlockRule rule;
        std::vector<std::string> info;  // the info lines, in order
    };
    const Case cases[] = {
        {{"Ctrl+Shift+K"},
         {{"KeyK", {"Ctrl", "Shift"}}},
         {"[Keyhook] Processing shortcut: Ctrl+Shift+K",
          R"([Keyhook] Combo: KeyK + {"Ctrl", "Shift"} -> block KeyK when modifiers pressed)",
          "[Keyhook] Shortcut block updated: 1 shortcuts registered"}},
        {{"alt + space"},
         {{"space", {"Alt"}}},
         {"[Keyhook] Processing shortcut: alt + space",
          R"([Keyhook] Combo: space + {"Alt"} -> block space when modifiers pressed)",
          "[Keyhook] Shortcut block updated: 1 shortcuts registered"}},
        {{"Ctrl+A", "Shift+A"},
         {{"KeyA", {"Shift"}}},
         {"[Keyhook] Processing shortcut: Ctrl+A",
          R"([Keyhook] Combo: KeyA + {"Ctrl"} -> block KeyA when modifiers pressed)",
          "[Keyhook] Processing shortcut: Shift+A",
          R"([Keyhook] Combo: KeyA + {"Shift"} -> block KeyA when modifiers pressed)",
          "[Keyhook] Shortcut block updated: 1 shortcuts registered"}},
        {{"F5"},
         {{"F5", {}}},
         {"[Keyhook] Processing shortcut: F5", "[Keyhook] Single key: F5 -> block directly",
          "[Keyhook] Shortcut block updated: 1 shortcuts registered"}},
        {{"Ctrl++"},
         {{"", {"Ctrl", ""}}},
         {"[Keyhook] Processing shortcut: Ctrl++",
          R"([Keyhook] Combo:  + {"", "Ctrl"} -> block  when modifiers pressed)",
          "[Keyhook] Shortcut block updated: 1 shortcuts registered"}},
        {{""},
         {{"", {}}},
         {"[Keyhook] Processing shortcut: ", "[Keyhook] Single key:  -> block directly",
          "[Keyhook] Shortcut block updated: 1 shortcuts registered"}},
        {{}, {}, {"[Keyhook] Shortcut block updated: 0 shortcuts registered"}},
        {{"Cmd+V", "RightAlt"},
         {{"KeyV", {"Cmd"}}, {"RightAlt", {}}},
         {"[Keyhook] Processing shortcut: Cmd+V",
          R"([Keyhook] Combo: KeyV + {"Cmd"} -> block KeyV when modifiers pressed)",
          "[Keyhook] Processing shortcut: RightAlt", "[Keyhook] Single key: RightAlt -> block directly",
          "[Keyhook] Shortcut block updated: 2 shortcuts registered"}},
    };
    for (const auto& c : cases) {
        keyhook::set_shortcut_block({"Leftover+X"});
        test_support::CapturedLogger log("keyhook");
        keyhook::set_shortcut_block(c.shortcuts);
        const std::string what = c.shortcuts.empty() ? "(no shortcuts)" : c.shortcuts.front();
        EXPECT_EQ(keyhook::shortcut_block_rule(), c.rule) << what;
        std::vector<std::string> info;
        for (const auto& [level, text] : log.lines()) {
            if (level == spdlog::level::info) info.push_back(text);
        }
        EXPECT_EQ(info, c.info) << what;
    }
}

TEST(ShortcutBlock, ClearEmptiesTheRule) {
    keyhook::set_shortcut_block({"Ctrl+K", "F5"});
    test_support::CapturedLogger log("keyhook");
    keyhook::clear_block_rule();
    EXPECT_TRUE(keyhook::shortcut_block_rule().empty());
    EXPECT_TRUE(log.has(spdlog::level::debug, "Shortcut block rule cleared"));
}

}  // namespace
