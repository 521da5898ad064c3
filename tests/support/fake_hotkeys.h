// A global-hot-key facility that keeps its registrations and can be told
// to refuse; the test presses a combination through it. Header only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/hotkeys.h"

namespace test_support {

class FakeHotKeys : public platform::GlobalHotKeys {
public:
    utils::Result<void> register_hotkey(const platform::Shortcut& shortcut, platform::HotKeyHandler handler) override {
        const std::string name = platform::normalized(shortcut);
        calls.push_back("register " + name);
        if (refuse) return utils::fail(*refuse);
        handlers[name] = std::move(handler);
        return {};
    }
    utils::Result<void> unregister_hotkey(const platform::Shortcut& shortcut) override {
        const std::string name = platform::normalized(shortcut);
        calls.push_back("unregister " + name);
        if (refuse) return utils::fail(*refuse);
        handlers.erase(name);
        return {};
    }
    utils::Result<void> unregister_all() override {
        calls.push_back("unregister all");
        if (refuse) return utils::fail(*refuse);
        handlers.clear();
        return {};
    }

    // A press and a release of a registered combination; false when none.
    bool tap(const std::string& name) {
        const auto found = handlers.find(name);
        if (found == handlers.end()) return false;
        found->second(platform::HotKeyState::pressed);
        found->second(platform::HotKeyState::released);
        return true;
    }

    std::optional<std::string> refuse;  // every call fails with this text
    std::vector<std::string> calls;
    std::map<std::string, platform::HotKeyHandler> handlers;
};

}  // namespace test_support
