/*
 * Drives the tray menu against fakes. install_tray sets the menu on FakeTray, choose and activate
 * then stand for the user's clicks, and the outcome is read from the window's request log, the
 * event sink and the exit counter. The quit test leaves out the tray and calls on_tray_item with
 * services of its own, because it has to look into the model slot at the moment of exit.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bridge/tray_menu.h"
#include "services/install.h"
#include "support/fake_models.h"
#include "support/fake_tray.h"
#include "support/fake_windows.h"
#include "support/recording_sink.h"
#include "support/spdlog_capture.h"

namespace {

using test_support::FakeModels;
using test_support::FakeTray;
using test_support::FakeWindows;

// gtest builds a new fixture for each test, so the request logs, the events and the exit count
// start empty.
class TrayMenuTest : public ::testing::Test {
protected:
    // The exit callback counts instead of ending the process. It captures this, so the targets
    // must not be used after the fixture is gone.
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
    // Set before the install, because install_tray reports the refusal as its own result, behind a
    // fixed prefix.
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
    // The log accumulates, so the first two entries are those of "settings". "hide" adds one and
    // "show" adds two; the scene item and the unknown id leave the window alone.
    EXPECT_EQ(main->requests(), (std::vector<std::string>{"show", "focus", "hide", "show", "focus"}));
    // Of the five choices two send something. "scene_dictate" loses its "scene_" prefix and the
    // rest becomes the payload. Payloads are JSON texts, hence the inner quotes.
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
    // "settings" sends no navigate event either when there is no window to show the page in.
    EXPECT_TRUE(events.events().empty());
    tray.choose("scene_x");
    EXPECT_EQ(events.named("shortcut-triggered").size(), 1u);
    tray.choose("quit");
    EXPECT_EQ(exits, 1);
}

TEST_F(TrayMenuTest, QuitFreesTheModelManagerBeforeItExits) {
    struct Case {
        const char* name;
        bool manager;  // false: the slot is already empty
    };
    for (const Case c : {Case{"a loaded model", true}, Case{"no manager", false}}) {
        SCOPED_TRACE(c.name);
        config::AppServices quit_services;
        test_support::FakeModels models;
        models.scanned = {FakeModels::preset("m", {}, models.file("m.gguf"))};
        // Only the loaded back end owns its marker: it expires once the
        // model is freed.
        auto marker = std::make_shared<std::weak_ptr<int>>();
        // Refers to the weak_ptr that the loader fills later, so it sees the assignment made
        // during load_model.
        const auto& alive = *marker;
        auto options = models.options();
        options.loader = [load = options.loader, marker](const auto& file, const auto& settings)
            -> utils::Result<model_manager::LoadedBackend> {
            auto loaded = load(file, settings);
            if (loaded) {
                auto owner = std::make_shared<int>(0);
                *marker = owner;
                // The aliasing constructor gives a pointer that shares ownership of the int but
                // points to null. The back end's lifetime can thus be watched without building a
                // real one. Moving owner in leaves no second strong reference behind.
                loaded->backend = model_manager::BackendEnum(model_manager::BackendEnum::Tonvera{
                    std::shared_ptr<backends::tonvera::TonveraBackend>(std::move(owner), nullptr)});
            }
            return loaded;
        };
        model_manager::install_model_manager(quit_services, std::move(options));
        {
            // The inner scope drops this lock before the quit below, whose exit callback locks the
            // same slot again.
            auto slot = quit_services.model_manager->lock("model manager");
            ASSERT_TRUE(slot);
            if (c.manager) {
                ASSERT_TRUE((**slot)->load_model("m"));
            } else {
                (*slot)->reset();
            }
        }
        // With a model loaded the marker is still alive here. Without a manager the loader has not
        // run, so the weak_ptr is empty and counts as expired.
        EXPECT_EQ(alive.expired(), !c.manager);

        test_support::CapturedLogger log{"tiloma"};
        int quit_exits = 0;
        bool freed_at_exit = false;
        bool empty_at_exit = false;
        // The state is sampled inside the callback, since a look after on_tray_item returns could
        // not tell whether the model was freed before or after the exit.
        bridge::TrayTargets quitting{windows, events, quit_services, [&] {
            ++quit_exits;
            freed_at_exit = alive.expired();
            auto slot = quit_services.model_manager->lock("model manager");
            empty_at_exit = slot && !(*slot)->has_value();
        }};
        bridge::on_tray_item(quitting, "quit");
        EXPECT_EQ(quit_exits, 1);
        EXPECT_TRUE(freed_at_exit);
        EXPECT_TRUE(empty_at_exit);

        std::vector<std::string> quit_lines;
        // Other code may log in between, so just the "[Quit]" lines are compared.
        for (const auto& line : log.lines()) {
            if (line.second.starts_with("[Quit]")) quit_lines.push_back(line.second);
        }
        std::vector<std::string> expected{"[Quit] 等待 Metal 资源同步...", "[Quit] Metal 资源同步完成",
                                          "[Quit] 所有资源清理完成，退出应用"};
        // The two manager lines come first and need a manager: five lines in the first case, three
        // in the second.
        if (c.manager) expected.insert(expected.begin(), {"[Quit] 清理 ModelManager...", "[Quit] ModelManager 已清理"});
        EXPECT_EQ(quit_lines, expected);
    }
}

TEST_F(TrayMenuTest, ActivationTogglesTheMainWindow) {
    const auto main = windows.add("main");
    ASSERT_TRUE(bridge::install_tray(tray, targets()));
    tray.activate();
    EXPECT_TRUE(main->visible);
    EXPECT_TRUE(main->focused);
    tray.activate();
    EXPECT_FALSE(main->visible);
    // Each activation asks for the visibility first: hidden leads to show and focus, visible leads
    // to hide.
    EXPECT_EQ(main->requests(), (std::vector<std::string>{"is_visible", "show", "focus", "is_visible", "hide"}));
}

TEST_F(TrayMenuTest, ActivationShowsTheMainWindowWhenItsVisibilityIsUnreadable) {
    const auto main = windows.add("main");
    // The window is visible but the query fails. The request log shows that a failed query is
    // treated like a hidden window, as a visible one would have been hidden.
    main->visible = true;
    main->refuse("is_visible", "window gone");
    ASSERT_TRUE(bridge::install_tray(tray, targets()));
    tray.activate();
    EXPECT_EQ(main->requests(), (std::vector<std::string>{"is_visible", "show", "focus"}));
}

}  // namespace
