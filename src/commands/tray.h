#pragma once
// update_tray_menu: the tray's menu rebuilt from the page's scene list.

#include <string>
#include <tuple>
#include <vector>

#include "json/codec.h"
#include "platform/main_thread.h"
#include "platform/tray.h"
#include "utils/result.h"

namespace app {
struct AppState;
}

namespace commands::tray {

// One scene as the page lists it for the tray (not config::Scene).
struct Scene {
    std::string id;
    std::string name;
    std::string shortcut;
    std::string model_id;  // read, not used
    bool enabled = false;
};

// "show", "hide", the submenu "场景快捷键" of the enabled scenes (only when
// there is one), "quit".
std::vector<platform::TrayItem> rebuilt_tray_menu(const std::vector<Scene>& scenes);

// Sets the rebuilt menu on the tray icon of the state, on the main thread;
// the previous menu stays on failure. state may be null ("App state not
// found").
utils::Result<void> update_tray_menu(app::AppState* state, platform::MainThread& main_thread,
                                     const std::vector<Scene>& scenes);

}  // namespace commands::tray

template <>
struct json::Record<commands::tray::Scene> {
    static constexpr std::string_view expecting = "struct Scene";
    static constexpr auto fields = std::tuple{
        json::field("id", &commands::tray::Scene::id),
        json::field("name", &commands::tray::Scene::name),
        json::field("shortcut", &commands::tray::Scene::shortcut),
        json::field("modelId", &commands::tray::Scene::model_id),
        json::field("enabled", &commands::tray::Scene::enabled),
    };
};
