#include <gtest/gtest.h>

#include "bridge/tray_menu.h"
#include "support/fake_tray.h"
#include "support/fake_windows.h"
#include "support/recording_sink.h"

namespace {

using test_support::FakeTray;
using test_support::FakeWindows;

class TrayMenuTest : public ::testing::Test {
protected:
    bridge::TrayTargets targets() {
        return {windows, events, services, [this] { ++exits; }};
    }

    FakeTray tray;
    FakeWindows windows;
    test_support::RecordingSink events;
    config::AppServices services;
    int exits = 0;
};

TEST_F(TrayMenuTest, InstallSetsTheFourItemsInOrder) {
    ASSERT_TRUE(bridge::install_tray(tray, targets()));
    ASSERT_EQ(tray.menus.size(), 1u);
    const std::vector<platform::TrayItem> expected{
        {.id = "show", .text = "显示主窗口"},
        {.id = "settings", .text = "设置"},
        {.id = "hide", .text = "隐藏窗口"},
        {.id = "quit", .text = "退出"},
    };
    EXPECT_EQ(tray.menus[0], expected);
}

TEST_F(TrayMenuTest, ARefusedMenuIsTheInstallError) {
    tray.refusal = "no status notifier host";
    const auto installed = bridge::install_tray(tray, targets());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "Failed to set tray menu: no status notifier host");
}

TEST_F(TrayMenuTest, ItemsActOnTheMainWindowAndSendTheirEvents) {
    const auto main = windows.add("main");
    ASSERT_TRUE(bridge::install_tray(tray, targets()));

    tray.choose("settings");
    EXPECT_EQ(main->requests(), (std::vector<std::string>{"show", "focus"}));
    tray.choose("hide");
    tray.choose("show");
    tray.choose("scene_dictate");
    tray.choose("unknown");
    EXPECT_EQ(main->requests(), (std::vector<std::string>{"show", "focus", "hide", "show", "focus"}));
    const auto sent = events.events();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].name, "navigate-to");
    EXPECT_EQ(sent[0].payload, "\"settings\"");
    EXPECT_EQ(sent[1].name, "shortcut-triggered");
    EXPECT_EQ(sent[1].payload, "\"dictate\"");
    EXPECT_EQ(exits, 0);
}

TEST_F(TrayMenuTest, WithoutAMainWindowOnlySceneItemsAndQuitAct) {
    ASSERT_TRUE(bridge::install_tray(tray, targets()));
    tray.choose("settings");
    tray.choose("show");
    EXPECT_TRUE(events.events().empty());
    tray.choose("scene_x");
    EXPECT_EQ(events.named("shortcut-triggered").size(), 1u);
    tray.choose("quit");
    EXPECT_EQ(exits, 1);
}

TEST_F(TrayMenuTest, QuitFreesTheModelManagerBeforeItExits) {
    {
        auto slot = services.model_manager->lock("model manager");
        ASSERT_TRUE(slot);
        (*slot)->emplace(services.settings);
    }
    bool empty_at_exit = false;
    bridge::TrayTargets quitting{windows, events, services, [&] {
        auto slot = services.model_manager->lock("model manager");
        empty_at_exit = slot && !(*slot)->has_value();
    }};
    bridge::on_tray_item(quitting, "quit");
    EXPECT_TRUE(empty_at_exit);
}

TEST_F(TrayMenuTest, ActivationTogglesTheMainWindow) {
    const auto main = windows.add("main");
    ASSERT_TRUE(bridge::install_tray(tray, targets()));
    tray.activate();
    EXPECT_TRUE(main->visible);
    EXPECT_TRUE(main->focused);
    tray.activate();
    EXPECT_FALSE(main->visible);
    EXPECT_EQ(main->requests(), (std::vector<std::string>{"is_visible", "show", "focus", "is_visible", "hide"}));
}

TEST_F(TrayMenuTest, ActivationShowsTheMainWindowWhenItsVisibilityIsUnreadable) {
    const auto main = windows.add("main");
    main->visible = true;
    main->refuse("is_visible", "window gone");
    ASSERT_TRUE(bridge::install_tray(tray, targets()));
    tray.activate();
    EXPECT_EQ(main->requests(), (std::vector<std::string>{"is_visible", "show", "focus"}));
}

}  // namespace
