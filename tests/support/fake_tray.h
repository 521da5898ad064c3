// A tray for tests: keeps the menus it was given and lets the test choose
// an item or activate the icon. Header only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/tray.h"

namespace test_support {

class FakeTray : public platform::Tray {
public:
    utils::Result<void> set_menu(const std::vector<platform::TrayItem>& items) override {
        if (!refusal.empty()) return utils::fail(refusal);
        menus.push_back(items);
        return {};
    }
    void on_item(std::function<void(const std::string&)> handler) override { item_handler_ = std::move(handler); }
    void on_activation(std::function<void()> handler) override { activation_handler_ = std::move(handler); }

    void choose(const std::string& id) {
        if (item_handler_) item_handler_(id);
    }
    void activate() {
        if (activation_handler_) activation_handler_();
    }

    std::vector<std::vector<platform::TrayItem>> menus;  // every menu set, in order
    std::string refusal;                                 // set_menu fails with it when not empty

private:
    std::function<void(const std::string&)> item_handler_;
    std::function<void()> activation_handler_;
};

}  // namespace test_support
