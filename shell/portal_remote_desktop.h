#pragma once
// The paste keys through the desktop's RemoteDesktop portal
// (org.freedesktop.portal.RemoteDesktop on the session bus): one session
// with the keyboard device for the run, started when the program starts
// (the desktop asks the user the first time), and NotifyKeyboardKeycode
// for each key. Where the portal's version offers it (2 and later) the
// session persists until the user revokes it: its restore token is kept
// owner-only (0600) in a file, so later runs start without asking.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/desktop_input.h"
#include "shell/portal_link.h"
#include "utils/result.h"

namespace shell {

struct RemoteDesktopOptions {
    PortalOptions portal = {};
    // Where the restore token is kept; empty: none is kept.
    std::filesystem::path token_file = {};
};

class PortalRemoteDesktop final : public platform::KeySynthesis {
public:
    enum class State { idle, asking, active, refused };

    // Connects and reads the portal's version and device types; fails with
    // why when no portal answers or it offers no keyboard. Starts nothing.
    static utils::Result<std::unique_ptr<PortalRemoteDesktop>> open(const RemoteDesktopOptions& options);
    // Closes the session and the connection.
    ~PortalRemoteDesktop() override;
    PortalRemoteDesktop(const PortalRemoteDesktop&) = delete;
    PortalRemoteDesktop& operator=(const PortalRemoteDesktop&) = delete;

    std::uint32_t version() const;

    // Starts the session unless one is active or being asked for; any thread.
    void start();
    // Waits until the session is active or refused, at most timeout; the
    // state then.
    State wait_settled(std::chrono::milliseconds timeout);
    State state() const;

    // Keys go out while the session is active.
    bool can_synthesize_keys() override;
    // Active, or still being asked for.
    bool keys_trusted() override;
    // After a refusal or a session the desktop ended: asks again.
    void request_keys() override;
    // The portal's reason while not active.
    std::string keys_denial() override;
    // A keyboard of the session's: each key a NotifyKeyboardKeycode that is
    // waited for. Any thread.
    utils::Result<std::unique_ptr<platform::Keyboard>> create_keyboard() override;

    struct Impl;

private:
    explicit PortalRemoteDesktop(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// The Linux input event code of a key (KEY_LEFTCTRL, KEY_V, …).
int evdev_keycode(platform::Key key);

}  // namespace shell
