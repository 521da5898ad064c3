#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/session.h"
#include "platform/trigger_keys.h"
#include "platform/trigger_lines.h"

namespace {

using platform::DesktopKind;
using platform::SessionKind;
using platform::ShortcutRoute;

platform::Session detect(const std::map<std::string, std::string>& variables) {
    return platform::detect_session([&](const char* name) -> const char* {
        const auto found = variables.find(name);
        return found == variables.end() ? nullptr : found->second.c_str();
    });
}

TEST(Session, KindAndDesktopComeFromTheEnvironment) {
    struct Case {
        std::map<std::string, std::string> variables;
        SessionKind kind;
        DesktopKind desktop;
        std::string why;
    };
    const Case cases[] = {
        {{{"DISPLAY", ":0"}}, SessionKind::x11, DesktopKind::other, "DISPLAY=:0, WAYLAND_DISPLAY unset"},
        {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "GNOME"}},
         SessionKind::xwayland, DesktopKind::gnome, "WAYLAND_DISPLAY=wayland-0, DISPLAY=:0"},
        {{{"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_CURRENT_DESKTOP", "sway"}}, SessionKind::wayland, DesktopKind::wlroots,
         "WAYLAND_DISPLAY=wayland-1, DISPLAY unset"},
        // WAYLAND_DISPLAY not passed on: the X display is still XWayland's.
        {{{"DISPLAY", ":1"}, {"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "KDE"}}, SessionKind::xwayland,
         DesktopKind::kde, "XDG_SESSION_TYPE=wayland, WAYLAND_DISPLAY unset, DISPLAY=:1"},
        {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}, {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}, SessionKind::x11,
         DesktopKind::gnome, "DISPLAY=:0, WAYLAND_DISPLAY unset"},
        {{{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ""}}, SessionKind::none, DesktopKind::other,
         "neither WAYLAND_DISPLAY nor DISPLAY is set"},
        {{{"WAYLAND_DISPLAY", "w"}, {"XDG_CURRENT_DESKTOP", "X-Cinnamon"}}, SessionKind::wayland, DesktopKind::other,
         "WAYLAND_DISPLAY=w, DISPLAY unset"},
    };
    for (const auto& c : cases) {
        const auto session = detect(c.variables);
        EXPECT_EQ(session.kind, c.kind) << c.why;
        EXPECT_EQ(session.desktop, c.desktop) << c.why;
        EXPECT_EQ(session.why, c.why);
    }
}

TEST(Session, TheRouteFollowsTheSessionAndWhatTheDesktopOffers) {
    struct Case {
        SessionKind kind;
        DesktopKind desktop;
        platform::ShortcutOffer offer;
        ShortcutRoute route;
    };
    const Case cases[] = {
        {SessionKind::x11, DesktopKind::gnome, {2, true}, ShortcutRoute::x11},
        {SessionKind::xwayland, DesktopKind::kde, {1, false}, ShortcutRoute::portal},
        {SessionKind::wayland, DesktopKind::wlroots, {2, false}, ShortcutRoute::portal},
        {SessionKind::xwayland, DesktopKind::gnome, {std::nullopt, true}, ShortcutRoute::gnome_keybindings},
        {SessionKind::xwayland, DesktopKind::gnome, {std::nullopt, false}, ShortcutRoute::trigger_lines},
        {SessionKind::wayland, DesktopKind::gnome, {0, true}, ShortcutRoute::gnome_keybindings},
        {SessionKind::wayland, DesktopKind::wlroots, {std::nullopt, false}, ShortcutRoute::trigger_lines},
        {SessionKind::wayland, DesktopKind::kde, {0, false}, ShortcutRoute::trigger_lines},
        {SessionKind::none, DesktopKind::other, {2, true}, ShortcutRoute::none},
    };
    for (const auto& c : cases) {
        const auto choice = platform::choose_shortcut_route({c.kind, c.desktop, "", ""}, c.offer);
        EXPECT_EQ(choice.route, c.route) << platform::session_name(c.kind) << " " << platform::desktop_label(c.desktop);
        EXPECT_FALSE(choice.reason.empty());
    }
    // The reason names what is missing.
    const auto old = platform::choose_shortcut_route({SessionKind::wayland, DesktopKind::kde, "", ""}, {0, false});
    EXPECT_NE(old.reason.find("version 0 is older than 1"), std::string::npos) << old.reason;
}

platform::Shortcut shortcut(const char* text) {
    auto parsed = platform::parse_shortcut(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : platform::Shortcut{};
}

// Every need's route by session and what the desktop offers.
TEST(Session, TheDesktopRoutesFollowTheSessionAndItsOffer) {
    using platform::ClipboardRoute;
    using platform::FrontmostRoute;
    using platform::PasteRoute;
    using platform::PointerRoute;
    using platform::WindowRoute;
    struct Case {
        const char* name;
        SessionKind kind;
        DesktopKind desktop;
        platform::DesktopOffer offer;
        WindowRoute windows;
        PasteRoute paste;
        ClipboardRoute clipboard;
        FrontmostRoute frontmost;
        PointerRoute pointer;
    };
    const platform::DesktopOffer nothing;
    const platform::DesktopOffer portal{.remote_desktop_version = 2};
    const platform::DesktopOffer wlroots{.wtype = true, .wl_clipboard = true, .sway_ipc = true, .layer_shell = true};
    const platform::DesktopOffer headless{.wtype = true, .windows = false};
    const Case cases[] = {
        {"X11", SessionKind::x11, DesktopKind::other, portal, WindowRoute::x11, PasteRoute::xtest, ClipboardRoute::x11, FrontmostRoute::x11,
         PointerRoute::x11},
        {"GNOME with XWayland", SessionKind::xwayland, DesktopKind::gnome, portal, WindowRoute::x11, PasteRoute::remote_desktop,
         ClipboardRoute::x11, FrontmostRoute::x11_clients, PointerRoute::x11_clients},
        {"sway with XWayland", SessionKind::xwayland, DesktopKind::wlroots, wlroots, WindowRoute::x11, PasteRoute::wtype,
         ClipboardRoute::wl_clipboard, FrontmostRoute::sway, PointerRoute::x11_clients},
        {"XWayland elsewhere with wl-clipboard", SessionKind::xwayland, DesktopKind::kde, wlroots, WindowRoute::x11,
         PasteRoute::wtype, ClipboardRoute::x11, FrontmostRoute::sway, PointerRoute::x11_clients},
        {"XWayland, nothing offered", SessionKind::xwayland, DesktopKind::wlroots, nothing, WindowRoute::x11, PasteRoute::x11_clients,
         ClipboardRoute::x11, FrontmostRoute::x11_clients, PointerRoute::x11_clients},
        {"sway without X", SessionKind::wayland, DesktopKind::wlroots, wlroots, WindowRoute::layer_shell, PasteRoute::wtype,
         ClipboardRoute::wl_clipboard, FrontmostRoute::sway, PointerRoute::none},
        {"GNOME without X", SessionKind::wayland, DesktopKind::gnome, portal, WindowRoute::wayland, PasteRoute::remote_desktop,
         ClipboardRoute::none, FrontmostRoute::none, PointerRoute::none},
        {"Wayland, nothing offered", SessionKind::wayland, DesktopKind::other, nothing, WindowRoute::wayland, PasteRoute::none,
         ClipboardRoute::none, FrontmostRoute::none, PointerRoute::none},
        {"headless on Wayland", SessionKind::wayland, DesktopKind::wlroots, headless, WindowRoute::none, PasteRoute::wtype,
         ClipboardRoute::none, FrontmostRoute::none, PointerRoute::none},
        {"no display", SessionKind::none, DesktopKind::other, wlroots, WindowRoute::none, PasteRoute::none, ClipboardRoute::none,
         FrontmostRoute::none, PointerRoute::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto routes = platform::choose_desktop_routes({.kind = c.kind, .desktop = c.desktop}, c.offer);
        EXPECT_EQ(routes.windows.route, c.windows);
        EXPECT_EQ(routes.paste.route, c.paste);
        EXPECT_EQ(routes.clipboard.route, c.clipboard);
        EXPECT_EQ(routes.frontmost.route, c.frontmost);
        EXPECT_EQ(routes.pointer.route, c.pointer);
        for (const auto* reason : {&routes.windows.reason, &routes.paste.reason, &routes.clipboard.reason,
                                   &routes.frontmost.reason, &routes.pointer.reason}) {
            EXPECT_FALSE(reason->empty());
        }
        EXPECT_EQ(platform::windows_on_x11({.kind = c.kind}), c.kind == SessionKind::x11 || c.kind == SessionKind::xwayland);
    }
}

TEST(TriggerKeys, EachDesktopsSyntaxOfACombination) {
    struct Case {
        const char* text;
        const char* portal;
        const char* gnome;
        const char* sway;
    };
    const Case cases[] = {
        {"ctrl+shift+a", "CTRL+SHIFT+a", "<Control><Shift>a", "Ctrl+Shift+a"},
        {"super+alt+Space", "ALT+LOGO+space", "<Alt><Super>space", "Mod1+Mod4+space"},
        {"Escape", "Escape", "Escape", "Escape"},
        {"F13", "F13", "F13", "F13"},
        {"ctrl+Digit7", "CTRL+7", "<Control>7", "Ctrl+7"},
        {"shift+Quote", "SHIFT+apostrophe", "<Shift>apostrophe", "Shift+apostrophe"},
        {"NumpadAdd", "KP_Add", "KP_Add", "KP_Add"},
        {"alt+ArrowUp", "ALT+Up", "<Alt>Up", "Mod1+Up"},
        {"MediaTrackPrevious", "XF86AudioPrev", "XF86AudioPrev", "XF86AudioPrev"},
    };
    for (const auto& c : cases) {
        const auto combination = shortcut(c.text);
        EXPECT_EQ(platform::portal_trigger(combination), c.portal) << c.text;
        EXPECT_EQ(platform::gnome_accelerator(combination), c.gnome) << c.text;
        EXPECT_EQ(platform::sway_keys(combination), c.sway) << c.text;
    }
    // Every key of the grammar has a keysym.
    for (const auto code : platform::key_codes()) EXPECT_FALSE(platform::keysym_of(code).empty()) << code;
}

TEST(TriggerKeys, ASceneShortcutReadAsThePagesReadIt) {
    struct Case {
        const char* text;
        std::vector<std::string> names;
        std::optional<std::string> trigger;
    };
    const Case cases[] = {
        {"RightOption", {"RightOption"}, "Alt_R"},
        {"LeftCmd+KeyK", {"LeftCmd", "KeyK"}, "LOGO+k"},
        {"LeftCmd + k", {"LeftCmd", "KeyK"}, "LOGO+k"},
        {"LeftCtrl+RightShift", {"LeftCtrl", "RightShift"}, "CTRL+Shift_R"},
        {"ctrl+shift+f5", {"Ctrl", "Shift", "F5"}, "CTRL+SHIFT+F5"},
        {"LeftShift+F", {"LeftShift", "KeyF"}, "SHIFT+f"},
        {"Space", {"Space"}, "space"},
        {";", {"Semicolon"}, "semicolon"},
        {"KeyA+KeyB", {"KeyA", "KeyB"}, std::nullopt},
        {"Fn", {"Fn"}, std::nullopt},
        {"Hyper+KeyA", {"Hyper", "KeyA"}, std::nullopt},
        {"", {}, std::nullopt},
        {"+", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::parse_page_shortcut(c.text), c.names) << c.text;
        EXPECT_EQ(platform::portal_trigger_for_page(c.text), c.trigger) << c.text;
    }
}

TEST(TriggerLines, EveryRegistrationSaysWhichLineToAdd) {
    struct Case {
        DesktopKind desktop;
        std::string advice;
    };
    const Case cases[] = {
        {DesktopKind::wlroots, "add the line \"bindsym Ctrl+Mod1+d exec /usr/bin/tiloma --trigger 1\" to "
                               "~/.config/sway/config"},
        {DesktopKind::kde, "add a custom shortcut CTRL+ALT+d that runs \"/usr/bin/tiloma --trigger 1\" in System "
                           "Settings, Shortcuts"},
        {DesktopKind::gnome, "add a custom shortcut <Control><Alt>d that runs \"/usr/bin/tiloma --trigger 1\""},
        {DesktopKind::other, "bind CTRL+ALT+d to the command \"/usr/bin/tiloma --trigger 1\""},
    };
    for (const auto& c : cases) {
        platform::TriggerLineHotKeys facility(c.desktop, "/usr/bin/tiloma");
        auto registered = facility.register_hotkey_for(shortcut("ctrl+alt+d"), {.scene_id = "1"}, nullptr);
        ASSERT_FALSE(registered);
        EXPECT_NE(registered.error().find("without the GlobalShortcuts portal"), std::string::npos);
        EXPECT_NE(registered.error().find(c.advice), std::string::npos) << registered.error();
        EXPECT_TRUE(facility.unregister_all());
    }
    platform::TriggerLineHotKeys sway(DesktopKind::wlroots, "/opt/my tiloma/tiloma");
    auto escape = sway.register_hotkey_for(shortcut("Escape"), {.scene_id = {}, .cancel = true}, nullptr);
    ASSERT_FALSE(escape);
    EXPECT_NE(escape.error().find("bindsym Escape exec '/opt/my tiloma/tiloma' --cancel"), std::string::npos)
        << escape.error();
}

}  // namespace
