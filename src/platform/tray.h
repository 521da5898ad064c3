#pragma once
// The tray icon as the back end sees it: a menu of items and submenus, the
// id of a chosen item, and the icon's activation (its left click). Every
// call is made on the main thread, and the handlers are called there.

#include <functional>
#include <string>
#include <vector>

#include "utils/result.h"

namespace platform {

struct TrayItem {
    std::string id = {};  // empty for a submenu
    std::string text = {};
    bool enabled = true;
    std::vector<TrayItem> submenu = {};  // a submenu when not empty

    bool operator==(const TrayItem&) const = default;
};

class Tray {
public:
    virtual ~Tray() = default;

    // Replaces the whole menu; on failure the previous menu stays.
    virtual utils::Result<void> set_menu(const std::vector<TrayItem>& items) = 0;

    virtual void on_item(std::function<void(const std::string& id)> handler) = 0;
    virtual void on_activation(std::function<void()> handler) = 0;
};

}  // namespace platform
