// The desktop program's start on a test display: the main window shows
// unless started minimised, the global model is preloaded in the background,
// and the tray's "退出" (chosen through the icon's menu on the session bus)
// ends it with 0.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "program_fixture.h"
#include "support/display_session.h"
#include "support/loopback_client.h"
#include "support/sensevoice_planted.h"

namespace {

using namespace std::chrono_literals;

// Whether a visible window titled "Tiloma" is on the display.
bool main_window_visible(const std::string& display) {
    const std::string command = "DISPLAY=" + display + " xdotool search --onlyvisible --name '^Tiloma$' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    char line[64];
    const bool found = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    return found;
}

// Chooses the tray menu's quit item of the program with that pid through
// its exported menu (gdbus); true when the click was delivered.
bool choose_tray_quit(const std::string& bus_address, pid_t pid) {
    const std::string script = R"(
menu=/org/ayatana/NotificationItem/tiloma/Menu
bus() { gdbus call -t 5 --session --dest "$@"; }
for name in $(bus org.freedesktop.DBus --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.ListNames | grep -oE ':1\.[0-9]+'); do
  owner=$(bus org.freedesktop.DBus --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.GetConnectionUnixProcessID "$name" 2>/dev/null | grep -oE '[0-9]+,' | tr -d ,)
  [ "$owner" = "$PROGRAM_PID" ] || continue
  layout=$(bus "$name" --object-path $menu --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' 2>/dev/null) || continue
  id=$(printf '%s' "$layout" | grep -oE "\(([0-9]+), \{'label': <'退出'>" | grep -oE '[0-9]+' | head -1)
  [ -n "$id" ] && bus "$name" --object-path $menu --method com.canonical.dbusmenu.Event -- "$id" clicked '<int32 0>' 0 >/dev/null && exit 0
done
exit 1
)";
    const std::string command = "DBUS_SESSION_BUS_ADDRESS='" + bus_address + "' PROGRAM_PID=" + std::to_string(pid) +
                                " bash -c \"$TILOMA_TRAY_SCRIPT\"";
    ::setenv("TILOMA_TRAY_SCRIPT", script.c_str(), 1);
    return std::system(command.c_str()) == 0;
}

using StartupProgramTest = test_support::DesktopProgramFixture;

TEST_F(StartupProgramTest, ShowsTheMainWindowPreloadsTheGlobalModelAndQuits) {
    const auto user_data = root_ / "home/.config/tiloma/User Data";
    std::filesystem::create_directories(user_data / "models");
    test_support::PlantedModel planted;
    std::filesystem::copy_file(planted.write("planted.gguf"), user_data / "models/planted-Q8_0.gguf");
    std::ofstream(user_data / "config.json")
        << R"({"configVersion":3,"scenes":[],"minimizeToTrayOnStartup":false,)"
        << R"("globalModelConfig":{"asrModel":{"modelId":"planted","quantization":"Q8_0"}}})";

    start_with_bridge();
    if (HasFatalFailure()) return;
    auto& stream = *stream_;

    std::vector<std::string> names;
    while (names.empty() || names.back() != "models-preloaded") {
        auto event = stream.next(30s);
        ASSERT_TRUE(event) << output("stderr");
        if (event->name.starts_with("asr-model") || event->name == "models-preloaded") names.push_back(event->name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"asr-model-loading", "asr-model-loaded", "models-preloaded"}));

    bool shown = false;
    for (int i = 0; i < 300 && !shown; ++i) {
        shown = main_window_visible(display_);
        if (!shown) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(shown);

    // The initial menu is there from the setup step on.
    bool chosen = false;
    for (int i = 0; i < 50 && !chosen; ++i) {
        chosen = choose_tray_quit(test_support::shared_display_session().bus_address(), pid_);
        if (!chosen) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(chosen);
    EXPECT_EQ(wait_exit(), 0) << output("stderr");
    // The loaded model went with the manager before the exit (the file log
    // is at info without a logLevel).
    const auto log = utils::read_file(user_data / "logs/tiloma.log");
    ASSERT_TRUE(log);
    const auto freed = log->find("[Quit] ModelManager 已清理");
    EXPECT_NE(freed, std::string::npos);
    EXPECT_LT(freed, log->find("[Quit] 所有资源清理完成，退出应用"));
}

// Without config.json the defaults show the main window on page load; a
// config.json without minimizeToTrayOnStartup starts minimised.
TEST_F(StartupProgramTest, TheMainWindowShowsUnlessStartedMinimised) {
    struct Case {
        const char* name;
        const char* config;  // nullptr: no config.json
        bool shown;
    };
    const Case cases[] = {
        {"no config.json", nullptr, true},
        {"minimizeToTrayOnStartup missing", R"({"configVersion":3,"scenes":[]})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto user_data = root_ / "home/.config/tiloma/User Data";
        std::filesystem::remove_all(root_ / "home");
        if (c.config != nullptr) {
            std::filesystem::create_directories(user_data);
            std::ofstream(user_data / "config.json") << c.config;
        }
        start_with_bridge();
        if (HasFatalFailure()) return;

        // The page's app-ready comes after its load, and "models-preloaded"
        // after that: the page-load handler has run by then.
        std::vector<std::string> names;
        while (names.empty() || names.back() != "models-preloaded") {
            auto event = stream_->next(30s);
            ASSERT_TRUE(event) << output("stderr");
            if (event->name == "app-ready" || event->name == "models-preloaded") names.push_back(event->name);
        }
        EXPECT_EQ(names.front(), "app-ready");
        bool shown = main_window_visible(display_);
        for (int i = 0; i < 300 && c.shown && !shown; ++i) {
            std::this_thread::sleep_for(100ms);
            shown = main_window_visible(display_);
        }
        EXPECT_EQ(shown, c.shown);

        bool chosen = false;
        for (int i = 0; i < 50 && !chosen; ++i) {
            chosen = choose_tray_quit(test_support::shared_display_session().bus_address(), pid_);
            if (!chosen) std::this_thread::sleep_for(200ms);
        }
        ASSERT_TRUE(chosen);
        EXPECT_EQ(wait_exit(), 0) << output("stderr");
        stream_.reset();
        client_.reset();
    }
}

}  // namespace
