#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
#include "shell/sway_focus.h"
#include "shell/wl_clipboard.h"
#include "shell/wtype_keys.h"
#include "support/fake_commands.h"

namespace {

using ::testing::ElementsAre;
using process::CommandOutput;

CommandOutput said(int status, std::string output, std::string errors = {}) {
    return {status, std::move(output), std::move(errors)};
}

// --- wl-clipboard ----------------------------------------------------------

TEST(WlClipboard, TheKeptFormIsPlainTextWhenOneIsListedElseTheFirst) {
    struct Case {
        std::vector<std::string> listed;
        std::string kept;
    };
    const Case cases[] = {
        {{"text/html", "text/plain", "text/plain;charset=utf-8", "UTF8_STRING"}, "text/plain;charset=utf-8"},
        {{"STRING", "UTF8_STRING"}, "UTF8_STRING"},
        {{"text/html", "TEXT"}, "TEXT"},
        {{"image/png", "image/jpeg"}, "image/png"},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::kept_clipboard_form(c.listed), c.kept);
}

TEST(WlClipboard, SavingReadsTheKeptFormAndTheTextGoesOnStandardInput) {
    test_support::FakeCommands commands;
    commands.answer = [](const std::vector<std::string>& argv, const std::string&) -> utils::Result<CommandOutput> {
        if (argv[1] == "--list-types") return said(0, "text/html\ntext/plain;charset=utf-8\nUTF8_STRING\n");
        if (argv[0] == "wl-paste") return said(0, "abc");
        return said(0, "");
    };
    shell::WlClipboard access(commands);
    auto board = access.open_clipboard();
    ASSERT_TRUE(board);
    auto saved = (*board)->save();
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->text, "abc");
    ASSERT_EQ(saved->formats.size(), 1U);
    EXPECT_EQ(saved->formats[0].target, "text/plain;charset=utf-8");
    ASSERT_TRUE((*board)->set_text("Hello, secret words"));
    ASSERT_TRUE((*board)->restore(*saved));
    EXPECT_THAT(commands.lines(), ElementsAre("wl-paste --list-types", "wl-paste --no-newline --type text/plain;charset=utf-8",
                                              "wl-copy --type text/plain;charset=utf-8",
                                              "wl-copy --type text/plain;charset=utf-8"));
    // The dictated text is never an argument others could read.
    const auto calls = commands.calls();
    EXPECT_EQ(calls[2].input, "Hello, secret words");
    EXPECT_EQ(calls[3].input, "abc");
}

TEST(WlClipboard, AnImageComesBackAsItsOwnForm) {
    test_support::FakeCommands commands;
    const std::string png("\x89PNG\r\n\x1a\n\0data", 13);
    commands.answer = [&](const std::vector<std::string>& argv, const std::string&) -> utils::Result<CommandOutput> {
        if (argv[1] == "--list-types") return said(0, "image/png\n");
        if (argv[0] == "wl-paste") return said(0, png);
        return said(0, "");
    };
    shell::WlClipboard access(commands);
    auto board = access.open_clipboard();
    ASSERT_TRUE(board);
    auto saved = (*board)->save();
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->text);
    ASSERT_TRUE((*board)->restore(*saved));
    const auto calls = commands.calls();
    ASSERT_EQ(calls.size(), 3U);
    EXPECT_THAT(calls[2].argv, ElementsAre("wl-copy", "--type", "image/png"));
    EXPECT_EQ(calls[2].input, png);
}

TEST(WlClipboard, AnEmptyClipboardSavesNothingAndOtherFailuresSayWhy) {
    struct Case {
        CommandOutput listed;
        bool ok;
        std::string error;
    };
    const Case cases[] = {
        {said(1, "", "No selection\n"), true, ""},
        {said(1, "", "Failed to connect to a Wayland server\n"), false, "wl-paste: Failed to connect to a Wayland server"},
        {said(3, ""), false, "wl-paste: exit status 3"},
    };
    for (const auto& c : cases) {
        test_support::FakeCommands commands;
        commands.answer = [&](const std::vector<std::string>&, const std::string&) -> utils::Result<CommandOutput> {
            return c.listed;
        };
        shell::WlClipboard access(commands);
        auto saved = (*access.open_clipboard())->save();
        ASSERT_EQ(saved.ok(), c.ok) << c.error;
        if (saved) {
            EXPECT_TRUE(saved->empty());
        } else {
            EXPECT_EQ(saved.error(), c.error);
        }
    }
}

TEST(WlClipboard, TheRestoreCheckReadsTheTextWithoutANewLine) {
    test_support::FakeCommands commands;
    commands.answer = [](const std::vector<std::string>&, const std::string&) -> utils::Result<CommandOutput> {
        return said(0, "xyz");
    };
    shell::WlClipboard access(commands);
    auto text = (*access.open_clipboard())->text();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "xyz");
    EXPECT_THAT(commands.lines(), ElementsAre("wl-paste --no-newline --type text"));
}

// --- wtype -----------------------------------------------------------------

TEST(WtypeKeys, APasteIsOneRunWithItsPauses) {
    test_support::FakeCommands commands;
    shell::WtypeKeys keys(commands, true);
    auto keyboard = keys.create_keyboard();
    ASSERT_TRUE(keyboard);
    auto& board = **keyboard;
    ASSERT_TRUE(board.press(platform::Key::control));
    ASSERT_TRUE(board.press(platform::Key::shift));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(board.click(platform::Key::v));
    ASSERT_TRUE(board.release(platform::Key::shift));
    ASSERT_TRUE(board.release(platform::Key::control));
    EXPECT_TRUE(commands.calls().empty()) << "nothing goes out before the flush";
    ASSERT_TRUE(board.flush());
    const auto calls = commands.calls();
    ASSERT_EQ(calls.size(), 1U);
    // The modifiers held across the V, the 30 ms pause kept (at least), and
    // a key without a symbol last so the V's keycode is not the keymap's
    // highest (which GTK 3 never finds).
    std::vector<std::string> without_pauses;
    int pause_before_v = 0;
    for (std::size_t i = 0; i < calls[0].argv.size(); ++i) {
        if (calls[0].argv[i] == "-s") {
            if (calls[0].argv[i + 2] == "-k") pause_before_v = std::stoi(calls[0].argv[i + 1]);
            ++i;
            continue;
        }
        without_pauses.push_back(calls[0].argv[i]);
    }
    EXPECT_THAT(without_pauses, ElementsAre("wtype", "-M", "ctrl", "-M", "shift", "-k", "v", "-m", "shift", "-m", "ctrl",
                                              "-k", "VoidSymbol"));
    EXPECT_GE(pause_before_v, 30);
    // Flushed once: a second flush sends nothing.
    ASSERT_TRUE(board.flush());
    EXPECT_EQ(commands.calls().size(), 1U);
}

TEST(WtypeKeys, AFailedRunSaysWhyAndAMissingRouteIsNoKeyboard) {
    test_support::FakeCommands commands;
    commands.answer = [](const std::vector<std::string>&, const std::string&) -> utils::Result<CommandOutput> {
        return said(1, "", "Compositor does not support the virtual keyboard protocol\n");
    };
    EXPECT_FALSE(shell::WtypeKeys::probe(commands));
    EXPECT_THAT(commands.lines(), ElementsAre("wtype -s 1"));

    shell::WtypeKeys keys(commands, true);
    auto keyboard = keys.create_keyboard();
    ASSERT_TRUE(keyboard);
    ASSERT_TRUE((*keyboard)->click(platform::Key::v));
    auto sent = (*keyboard)->flush();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "wtype: Compositor does not support the virtual keyboard protocol");

    shell::WtypeKeys missing(commands, false);
    EXPECT_FALSE(missing.can_synthesize_keys());
    EXPECT_FALSE(missing.create_keyboard());
    EXPECT_NE(missing.keys_denial().find("wtype"), std::string::npos);
}

// --- sway ------------------------------------------------------------------

// A tree as get_tree gives it: two workspaces, a Wayland window, an
// XWayland window floating, one of them focused.
std::string sway_tree(const std::string& focused) {
    const auto flag = [&](const char* name) { return focused == name ? "true" : "false"; };
    return std::string(R"({"id":1,"type":"root","focused":false,"nodes":[
      {"id":2,"type":"output","focused":false,"nodes":[
        {"id":3,"type":"workspace","name":"1","focused":)") + flag("workspace") + R"(,"nodes":[
          {"id":4,"type":"con","focused":)" + flag("field") + R"(,"pid":4242,"app_id":"gtk_text_field","shell":"xdg_shell","nodes":[]}],
         "floating_nodes":[
          {"id":5,"type":"floating_con","focused":)" + flag("xterm") + R"(,"pid":4343,"app_id":null,"shell":"xwayland",
           "window_properties":{"class":"XTerm","instance":"xterm","title":"xterm"},"nodes":[]}]}]}]})";
}

TEST(SwayFocus, TheFocusedNodeGivesTheProcessAndItsApplication) {
    struct Case {
        std::string focused;
        std::optional<std::int32_t> pid;
        std::string instance, name;
    };
    const Case cases[] = {
        {"field", 4242, "gtk_text_field", "gtk_text_field"},
        {"xterm", 4343, "xterm", "XTerm"},
        {"workspace", std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        auto tree = json::parse(sway_tree(c.focused));
        ASSERT_TRUE(tree) << tree.error();
        const auto view = shell::focused_sway_view(*tree);
        ASSERT_EQ(view.has_value(), c.pid.has_value()) << c.focused;
        if (!view) continue;
        EXPECT_EQ(view->pid, *c.pid);
        EXPECT_EQ(view->window_class.instance, c.instance);
        EXPECT_EQ(view->window_class.name, c.name);
    }
}

TEST(SwayFocus, LookupsGoThroughSwaymsgAndTheRaiseNamesTheProcess) {
    test_support::FakeCommands commands;
    std::string raise_answer = R"([{"success": true}])";
    commands.answer = [&](const std::vector<std::string>& argv, const std::string&) -> utils::Result<CommandOutput> {
        if (argv[1] == "-t" && argv[2] == "get_tree") return said(0, sway_tree("field"));
        if (argv[1] == "-t") return said(0, "{}");
        return said(raise_answer.find("true") != std::string::npos ? 0 : 2, raise_answer);
    };
    shell::SwayFocus focus(commands);
    EXPECT_TRUE(shell::SwayFocus::probe(commands));
    EXPECT_EQ(focus.active_window_pid(), 4242);
    auto active = focus.active_window_class();
    ASSERT_TRUE(active && *active);
    EXPECT_EQ((*active)->name, "gtk_text_field");
    EXPECT_EQ(focus.application_id(4343), "XTerm");
    EXPECT_TRUE(focus.activate_application(4343));
    raise_answer = R"([{"success": false, "error": "No matching node."}])";
    EXPECT_FALSE(focus.activate_application(99));
    EXPECT_THAT(commands.lines(),
                ElementsAre("swaymsg -t get_version", "swaymsg -t get_tree", "swaymsg -t get_tree", "swaymsg -t get_tree",
                            "swaymsg [pid=4343] focus", "swaymsg [pid=99] focus"));
}

TEST(SwayFocus, NoSwayMeansNoApplicationInFront) {
    test_support::FakeCommands commands;
    commands.answer = [](const std::vector<std::string>&, const std::string&) -> utils::Result<CommandOutput> {
        return said(1, "", "Unable to retrieve socket path\n");
    };
    shell::SwayFocus focus(commands);
    EXPECT_FALSE(shell::SwayFocus::probe(commands));
    EXPECT_EQ(focus.active_window_pid(), std::nullopt);
    auto active = focus.active_window_class();
    ASSERT_FALSE(active);
    EXPECT_EQ(active.error(), "swaymsg: Unable to retrieve socket path");
}

}  // namespace
