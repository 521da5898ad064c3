/*
 * Checks the parser that turns a typed shortcut into modifiers plus one key code, and the function
 * that writes the result back in a single normal form. Accepted texts are compared in that form,
 * so different spellings of a shortcut must end up equal. Refused texts are compared by their
 * exact error message.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/hotkeys.h"

namespace {

struct Normalised {
    const char* text;
    const char* expected;
};

TEST(ParseShortcut, NormalisesModifiersKeysAndAliases) {
    // Modifiers come out as shift, control, alt, super whatever the input order, and a repeated
    // one counts once. In " shift + CTRL + keya " the spaces around each token are dropped and
    // case is ignored, which gives shift+control+KeyA. Both CommandOrControl and CmdOrCtrl mean
    // super here.
    const Normalised cases[] = {
        {"ctrl+shift+a", "shift+control+KeyA"},
        {"Shift+Control+KeyA", "shift+control+KeyA"},
        {" shift + CTRL + keya ", "shift+control+KeyA"},
        {"Super+Alt+Control+Shift+F5", "shift+control+alt+super+F5"},
        {"CommandOrControl+Option+Space", "alt+super+Space"},
        {"cmd+1", "super+Digit1"},
        {"CmdOrCtrl+0", "super+Digit0"},
        {"A", "KeyA"},
        {"Escape", "Escape"},
        {"esc", "Escape"},
        {"PauseBreak", "Pause"},
        {"ctrl+`", "control+Backquote"},
        {"ctrl+\\", "control+Backslash"},
        {"ctrl+[", "control+BracketLeft"},
        {"ctrl+]", "control+BracketRight"},
        {"alt+,", "alt+Comma"},
        {"alt+-", "alt+Minus"},
        {"alt+.", "alt+Period"},
        {"alt+/", "alt+Slash"},
        {"alt+;", "alt+Semicolon"},
        {"alt+=", "alt+Equal"},
        {"alt+'", "alt+Quote"},
        {"shift+up", "shift+ArrowUp"},
        {"shift+Right", "shift+ArrowRight"},
        {"ctrl+num7", "control+Numpad7"},
        {"ctrl+NumPlus", "control+NumpadAdd"},
        {"ctrl+numpadplus", "control+NumpadAdd"},
        {"ctrl+NumEnter", "control+NumpadEnter"},
        {"ctrl+NumpadSubtract", "control+NumpadSubtract"},
        {"F24", "F24"},
        {"VolumeMute", "AudioVolumeMute"},
        {"MediaTrackPrev", "MediaTrackPrevious"},
        {"shift+shift+b", "shift+KeyB"},
    };
    for (const auto& c : cases) {
        const auto parsed = platform::parse_shortcut(c.text);
        ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
        EXPECT_EQ(platform::normalized(*parsed), c.expected) << c.text;
    }
}

TEST(ParseShortcut, EveryCodeNameParsesAsItself) {
    // Feeds the whole table of codes back through the parser, so a new code that an alias or a
    // missing entry diverts is caught without a new case.
    for (const auto code : platform::key_codes()) {
        const auto parsed = platform::parse_shortcut("shift+" + std::string(code));
        ASSERT_TRUE(parsed.ok()) << code;
        EXPECT_EQ(parsed->code, code);
    }
}

struct Refused {
    const char* text;
    const char* error;
};

TEST(ParseShortcut, RefusesMalformedTexts) {
    // A lone modifier and a row of modifiers give different messages. A lone " a " is refused
    // because its spaces are kept, unlike those of tokens in a combination. With two keys the
    // message shows the first as its code and the second as typed.
    const Refused cases[] = {
        {"a+shift", "modifier \"shift\" after the key \"KeyA\""},
        {"ctrl+a+", "empty token in \"ctrl+a+\""},
        {"+a", "empty token in \"+a\""},
        {"ctrl++a", "empty token in \"ctrl++a\""},
        {"ctrl", "\"ctrl\" is a modifier; a shortcut needs a key"},
        {"shift+ctrl", "no key in \"shift+ctrl\""},
        {"ctrl+a+b", "two keys: \"KeyA\" and \"b\""},
        {" a ", "unknown key \" a \""},
        {"ctrl+Hyper", "unknown key \"Hyper\""},
        {"F25", "unknown key \"F25\""},
        {"", "empty shortcut"},
    };
    for (const auto& c : cases) {
        const auto parsed = platform::parse_shortcut(c.text);
        ASSERT_FALSE(parsed.ok()) << c.text;
        EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
}

}  // namespace
