#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "commands/tray.h"
#include "support/fake_tray.h"
#include "support/poison.h"
#include "../dispatcher/harness.h"

namespace {

using platform::TrayItem;

const TrayItem kShow{.id = "show", .text = "显示主窗口"};
const TrayItem kHide{.id = "hide", .text = "隐藏窗口"};
const TrayItem kQuit{.id = "quit", .text = "退出"};

TEST(TrayMenu, RebuiltMenuListsTheEnabledScenesInOrder) {
    using Scene = commands::tray::Scene;
    struct Case {
        const char* name;
        std::vector<Scene> scenes;
        std::vector<TrayItem> menu;
    };
    const Case cases[] = {
        {"no scenes", {}, {kShow, kHide, kQuit}},
        {"all disabled", {{"a", "A", "F1", "", false}}, {kShow, kHide, kQuit}},
        {"second disabled",
         {{"a", "A", "Alt+Space", "m-Q8_0", true}, {"b", "B", "F2", "", false}, {"c", "C", "F3", "", true}},
         {kShow,
          kHide,
          {.text = "场景快捷键",
           .submenu = {{.id = "scene_a", .text = "A (快捷键: Alt+Space)"}, {.id = "scene_c", .text = "C (快捷键: F3)"}}},
          kQuit}},
    };
    for (const Case& c : cases) EXPECT_EQ(commands::tray::rebuilt_tray_menu(c.scenes), c.menu) << c.name;
}

class UpdateTrayMenuTest : public ::testing::Test {
protected:
    void SetUp() override { harness.context.state = state; }

    // The command's answer; its body sets the menu on this (main) thread.
    std::string call(const std::string& payload) {
        auto answer = harness.start("update_tray_menu", payload);
        while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) harness.main_loop.run_pending();
        return test_support::DispatchHarness::text_of(answer.get());
    }

    test_support::DispatchHarness harness;
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
    std::shared_ptr<test_support::FakeTray> tray = std::make_shared<test_support::FakeTray>();
};

TEST_F(UpdateTrayMenuTest, SetsTheMenuOnTheStoredIcon) {
    **state->tray.lock() = tray;
    // Objects and arrays of the five values alike; other keys are ignored.
    EXPECT_EQ(call(R"({"scenes":[{"id":"a","name":"A","shortcut":"F1","modelId":"","enabled":true,"extra":1},)"
                   R"(["b","B","F2","",true]]})"),
              "null");
    ASSERT_EQ(tray->menus.size(), 1u);
    const std::vector<TrayItem> expected{
        kShow,
        kHide,
        {.text = "场景快捷键", .submenu = {{.id = "scene_a", .text = "A (快捷键: F1)"}, {.id = "scene_b", .text = "B (快捷键: F2)"}}},
        kQuit};
    EXPECT_EQ(tray->menus[0], expected);
}

TEST_F(UpdateTrayMenuTest, Failures) {
    EXPECT_EQ(call(R"({"scenes":[]})"), "error: Tray not initialized");
    EXPECT_EQ(call(R"({"scenes":[{"id":"a","name":"A","shortcut":"F1","enabled":true}]})"),
              "error: invalid args `scenes` for command `update_tray_menu`: missing field `modelId`");
    **state->tray.lock() = tray;
    tray->refusal = "no menu";
    EXPECT_EQ(call(R"({"scenes":[]})"), "error: Failed to set tray menu: no menu");
    test_support::poison(state->tray);
    EXPECT_EQ(call(R"({"scenes":[]})"), "error: Failed to lock tray: poisoned lock: another task failed inside");
    harness.context.state = nullptr;
    EXPECT_EQ(call(R"({"scenes":[]})"), "error: App state not found");
    EXPECT_TRUE(tray->menus.empty());
}

}  // namespace
