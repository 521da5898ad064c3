#pragma once
// The tray icon's first menu, its items' actions and its activation: the
// left click shows the main window, or hides it when it is on screen.

#include <functional>
#include <string>
#include <vector>

#include "events/event_sink.h"
#include "platform/tray.h"
#include "platform/window.h"
#include "services/app_services.h"

namespace bridge {

// "show", "settings", "hide", "quit", in this order.
std::vector<platform::TrayItem> initial_tray_menu();

// What the items act on; all outlive the tray.
struct TrayTargets {
    platform::Windows& windows;
    events::EventSink& events;
    config::AppServices& services;
    // Ends the application with status 0 (after the models are freed).
    std::function<void()> exit;
};

// Sets the first menu, the item handler and the activation handler; the
// menu's failure is "Failed to set tray menu: {}".
utils::Result<void> install_tray(platform::Tray& tray, TrayTargets targets);

// A chosen item: "scene_<id>" emits "shortcut-triggered" with the bare id;
// "show", "settings" (then "navigate-to" "settings"), "hide" act on "main";
// "quit" frees the loaded models, waits 100 ms and exits. Other ids do
// nothing; refused window requests are ignored.
void on_tray_item(const TrayTargets& targets, const std::string& id);

// Hides "main" when it is visible; otherwise (its visibility unreadable
// included) shows it and gives it the focus. Failures are ignored.
void toggle_main_window(platform::Windows& windows);

}  // namespace bridge
