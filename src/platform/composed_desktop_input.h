#pragma once
// The desktop as the session's routes make it up: the clipboard, the keys,
// the application in front and the pointer each come from the part its
// route chose; the parts outlive it. Stand-ins answer for a need that no
// route serves, with the reason.

#include <string>

#include "platform/desktop_input.h"

namespace platform {

class ComposedDesktopInput final : public DesktopInput {
public:
    struct Parts {
        ClipboardAccess* clipboard = nullptr;
        KeySynthesis* keys = nullptr;
        FocusedApplication* focus = nullptr;
        PointerWatch* pointer = nullptr;
    };
    // Every part must be set.
    explicit ComposedDesktopInput(Parts parts) : parts_(parts) {}

    utils::Result<std::unique_ptr<Clipboard>> open_clipboard() override { return parts_.clipboard->open_clipboard(); }

    bool can_synthesize_keys() override { return parts_.keys->can_synthesize_keys(); }
    bool keys_trusted() override { return parts_.keys->keys_trusted(); }
    void request_keys() override { parts_.keys->request_keys(); }
    std::string keys_denial() override { return parts_.keys->keys_denial(); }
    utils::Result<std::unique_ptr<Keyboard>> create_keyboard() override { return parts_.keys->create_keyboard(); }

    utils::Result<std::optional<WindowClass>> active_window_class() override {
        return parts_.focus->active_window_class();
    }
    std::optional<std::int32_t> active_window_pid() override { return parts_.focus->active_window_pid(); }
    std::optional<std::string> application_id(std::int32_t pid) override { return parts_.focus->application_id(pid); }
    bool activate_application(std::int32_t pid) override { return parts_.focus->activate_application(pid); }

    utils::Result<void> listen_mouse(std::function<void(const MouseEvent&)> on_event) override {
        return parts_.pointer->listen_mouse(std::move(on_event));
    }
    std::optional<std::string> selected_text_since(std::uint64_t serial) override {
        return parts_.pointer->selected_text_since(serial);
    }
    std::uint64_t selection_serial() override { return parts_.pointer->selection_serial(); }
    std::int64_t clipboard_change_count() override { return parts_.pointer->clipboard_change_count(); }

private:
    Parts parts_;
};

// A clipboard no route reaches: opening it fails with the reason.
class NoClipboard final : public ClipboardAccess {
public:
    explicit NoClipboard(std::string reason) : reason_(std::move(reason)) {}
    utils::Result<std::unique_ptr<Clipboard>> open_clipboard() override { return utils::fail(reason_); }

private:
    std::string reason_;
};

// No route for keys: never trusted, and the reason with every refusal.
class NoKeys final : public KeySynthesis {
public:
    explicit NoKeys(std::string reason) : reason_(std::move(reason)) {}
    bool can_synthesize_keys() override { return false; }
    std::string keys_denial() override { return reason_; }
    utils::Result<std::unique_ptr<Keyboard>> create_keyboard() override { return utils::fail(reason_); }

private:
    std::string reason_;
};

// The application in front is unknown.
class NoFocusedApplication final : public FocusedApplication {
public:
    utils::Result<std::optional<WindowClass>> active_window_class() override { return std::optional<WindowClass>(); }
    std::optional<std::int32_t> active_window_pid() override { return std::nullopt; }
    std::optional<std::string> application_id(std::int32_t) override { return std::nullopt; }
};

// A pointer tap the session does not have (Wayland): the listener ends at
// once without an event, so its users neither wait nor retry; the route's
// start-up log said why, once.
class NoPointer final : public PointerWatch {
public:
    utils::Result<void> listen_mouse(std::function<void(const MouseEvent&)>) override { return {}; }
};

// Keys that reach X11 applications only (XTEST on XWayland): synthesised
// only while an X11 window has the focus, and never trusted for the
// session, whose Wayland applications they do not reach.
class X11ClientKeys final : public KeySynthesis {
public:
    X11ClientKeys(KeySynthesis& x11, FocusedApplication& x11_focus, std::string reason)
        : x11_(x11), focus_(x11_focus), reason_(std::move(reason)) {}
    bool can_synthesize_keys() override {
        if (!x11_.can_synthesize_keys()) return false;
        auto active = focus_.active_window_class();
        return active && active->has_value();
    }
    bool keys_trusted() override { return false; }
    std::string keys_denial() override { return reason_; }
    utils::Result<std::unique_ptr<Keyboard>> create_keyboard() override { return x11_.create_keyboard(); }

private:
    KeySynthesis& x11_;
    FocusedApplication& focus_;
    std::string reason_;
};

}  // namespace platform
