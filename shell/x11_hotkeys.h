#pragma once
// Global hot keys on X11: passive key grabs on the root window of a
// connection of our own. Keys are found by their XKB key name (the A
// position is AC01), so a code name is the same physical key on every
// layout. Grabs and releases run on the main thread; key reports are read
// there too and handed to the handlers.

#include <memory>
#include <string>

#include "platform/hotkeys.h"
#include "platform/main_thread.h"
#include "utils/result.h"

namespace shell {

class X11HotKeys : public platform::GlobalHotKeys {
public:
    // Opens the display (empty: $DISPLAY). Fails with a clear text when
    // there is no X display (a Wayland session without X among them), it
    // cannot be opened or has no XKB. Main thread only.
    static utils::Result<std::unique_ptr<X11HotKeys>> open(platform::MainThread& main_thread,
                                                           const std::string& display_name = {});
    // Main thread only; every grab goes with the connection.
    ~X11HotKeys() override;
    X11HotKeys(const X11HotKeys&) = delete;
    X11HotKeys& operator=(const X11HotKeys&) = delete;

    utils::Result<void> register_hotkey(const platform::Shortcut& shortcut, platform::HotKeyHandler handler) override;
    utils::Result<void> unregister_hotkey(const platform::Shortcut& shortcut) override;
    utils::Result<void> unregister_all() override;

    struct Impl;

private:
    explicit X11HotKeys(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace shell
