/*
 * Builds the tray menu from the scene list and installs it on the running tray icon. The update
 * copies the shared tray handle out of the app state under its lock, builds the menu from plain
 * data, then hands it to the main thread and waits for the outcome. A missing state, a failed lock
 * or an absent tray ends the update before any menu is built.
 */
#include "commands/tray.h"

#include <memory>

#include <fmt/format.h>

#include "app/app_state.h"
#include "logging/logging.h"

namespace commands::tray {

std::vector<platform::TrayItem> rebuilt_tray_menu(const std::vector<Scene>& scenes) {
    std::vector<platform::TrayItem> scene_items;
    for (const auto& scene : scenes) {
        if (!scene.enabled) continue;
        // Scene "1" named "轻度润色" with shortcut "RightAlt" gives id "scene_1" and text "轻度润色 (快捷键:
        // RightAlt)".
        scene_items.push_back({.id = "scene_" + scene.id, .text = fmt::format("{} (快捷键: {})", scene.name, scene.shortcut)});
    }
    std::vector<platform::TrayItem> menu = {{.id = "show", .text = "显示主窗口"}, {.id = "hide", .text = "隐藏窗口"}};
    if (!scene_items.empty()) menu.push_back({.text = "场景快捷键", .submenu = std::move(scene_items)});
    menu.push_back({.id = "quit", .text = "退出"});
    return menu;
}

utils::Result<void> update_tray_menu(app::AppState* state, platform::MainThread& main_thread,
                                     const std::vector<Scene>& scenes) {
    const auto log = logging::logger("tiloma");
    log->info("Updating tray menu with {} scenes", scenes.size());
    if (state == nullptr) return utils::fail("App state not found");
    std::shared_ptr<platform::Tray> tray;
    {
        auto held = state->tray.lock();
        if (!held) return utils::fail(fmt::format("Failed to lock tray: {}", held.error()));
        // Copying the shared pointer keeps the tray alive after the lock is dropped; waiting for
        // the main thread with the lock held could deadlock if that thread wanted it.
        tray = **held;
    }
    if (!tray) return utils::fail("Tray not initialized");
    const auto menu = rebuilt_tray_menu(scenes);
    utils::Result<void> set;
    platform::run_and_wait(main_thread, [&] { set = tray->set_menu(menu); });
    if (!set) return utils::fail(fmt::format("Failed to set tray menu: {}", set.error()));
    log->info("Tray menu updated successfully");
    return {};
}

}  // namespace commands::tray
