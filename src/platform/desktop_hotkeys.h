#pragma once
// The global-hot-key facility over shortcuts the desktop binds itself (the
// GlobalShortcuts portal): each registration joins the set under the id
// "hotkey:<normalised text>" and the set is bound anew; the call waits for
// the desktop's answer, whose refusal is the registration's error. Presses
// reach the handlers on the main thread.

#include <map>
#include <mutex>
#include <string>

#include "platform/desktop_shortcuts.h"
#include "platform/hotkeys.h"
#include "platform/main_thread.h"

namespace platform {

class DesktopHotKeys final : public GlobalHotKeys {
public:
    DesktopHotKeys(DesktopShortcuts& desktop, MainThread& main_thread);
    ~DesktopHotKeys() override;
    DesktopHotKeys(const DesktopHotKeys&) = delete;
    DesktopHotKeys& operator=(const DesktopHotKeys&) = delete;

    utils::Result<void> register_hotkey(const Shortcut& shortcut, HotKeyHandler handler) override;
    utils::Result<void> register_hotkey_for(const Shortcut& shortcut, const HotKeyPurpose& purpose,
                                            HotKeyHandler handler) override;
    utils::Result<void> unregister_hotkey(const Shortcut& shortcut) override;
    utils::Result<void> unregister_all() override;

    static inline constexpr std::string_view kOwner = "hotkeys";

private:
    struct Binding {
        DesktopShortcut shortcut;
        std::shared_ptr<HotKeyHandler> handler;
    };
    using Bindings = std::map<std::string, Binding>;

    // Binds the set with the desktop and waits for its answer; the
    // registration lock is held so that answers come in order.
    utils::Result<std::vector<std::string>> bind(const Bindings& bindings);
    DesktopShortcuts::Owner callbacks();

    DesktopShortcuts& desktop_;
    MainThread& main_thread_;
    std::mutex registration_mutex_;  // one registration at a time
    std::shared_ptr<std::mutex> bindings_mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<Bindings> bindings_ = std::make_shared<Bindings>();  // guarded by bindings_mutex_
};

}  // namespace platform
