#pragma once
// The tray icon as a StatusNotifierItem (Ayatana AppIndicator). Its left
// click opens the menu there; the icon's other activation (the secondary
// one, a middle click) is the tray's activation. Main thread only.

#include <memory>
#include <string>

#include "platform/tray.h"

namespace shell {

class IndicatorTray final : public platform::Tray {
public:
    // icon: an icon name of the theme or an absolute file path.
    IndicatorTray(const std::string& id, const std::string& icon);
    ~IndicatorTray() override;
    IndicatorTray(const IndicatorTray&) = delete;
    IndicatorTray& operator=(const IndicatorTray&) = delete;

    utils::Result<void> set_menu(const std::vector<platform::TrayItem>& items) override;
    void on_item(std::function<void(const std::string& id)> handler) override;
    void on_activation(std::function<void()> handler) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace shell
