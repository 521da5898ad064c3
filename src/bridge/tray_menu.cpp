/*
 * Connects the tray icon to the main window, the event sink and the shutdown path. install_tray
 * sets the menu, then registers two handlers: a chosen item is dispatched by its id, while
 * activating the icon toggles the main window. Both work on one shared set of targets, whose
 * references must stay valid as long as the handlers can run.
 */
#include "bridge/tray_menu.h"

#include <chrono>

#include <fmt/format.h>

#include "logging/logging.h"
#include "updater/exit.h"

namespace bridge {

std::vector<platform::TrayItem> initial_tray_menu() {
    return {
        {.id = "show", .text = "显示主窗口"},
        {.id = "settings", .text = "设置"},
        {.id = "hide", .text = "隐藏窗口"},
        {.id = "quit", .text = "退出"},
    };
}

utils::Result<void> install_tray(platform::Tray& tray, TrayTargets targets) {
    // A refused menu returns before either handler is registered.
    if (auto set = tray.set_menu(initial_tray_menu()); !set) {
        return utils::fail(fmt::format("Failed to set tray menu: {}", set.error()));
    }
    // The handlers own the targets jointly, so these live on after install_tray returns.
    auto shared = std::make_shared<TrayTargets>(std::move(targets));
    tray.on_item([shared](const std::string& id) { on_tray_item(*shared, id); });
    tray.on_activation([shared] { toggle_main_window(shared->windows); });
    return {};
}

namespace {

void quit(const TrayTargets& targets) {
    const auto log = logging::logger("tiloma");
    log->info("Quit requested from tray menu");
    // Models are released before the exit callback runs; an empty callback is skipped.
    updater::release_models(*targets.services.model_manager, std::chrono::milliseconds(100), *log, "[Quit]");
    log->info("[Quit] 所有资源清理完成，退出应用");
    if (targets.exit) targets.exit();
}

}  // namespace

void on_tray_item(const TrayTargets& targets, const std::string& id) {
    const auto log = logging::logger("tiloma");
    if (id.starts_with("scene_")) {
        // 6 is the length of "scene_", so "scene_abc" emits "abc".
        const std::string scene = id.substr(6);
        log->info("Scene shortcut triggered from tray: {}", scene);
        if (auto sent = targets.events.emit("shortcut-triggered", json::Value(scene)); !sent) {
            log->error("Failed to emit scene shortcut event: {}", sent.error());
        }
        return;
    }
    // Handled before the window look-up, so quitting works without a main window.
    if (id == "quit") return quit(targets);
    const auto main = targets.windows.find("main");
    if (!main) return;
    if (id == "show" || id == "settings") {
        (void)main->show();
        (void)main->set_focus();
        if (id == "settings") (void)targets.events.emit("navigate-to", json::Value("settings"));
    } else if (id == "hide") {
        (void)main->hide();
    }
}

void toggle_main_window(platform::Windows& windows) {
    const auto main = windows.find("main");
    if (!main) return;
    if (const auto visible = main->is_visible(); visible && *visible) {
        (void)main->hide();
        return;
    }
    (void)main->show();
    (void)main->set_focus();
}

}  // namespace bridge
