#pragma once
// The desktop's clipboard, synthesised keys, application in front and
// pointer as the back end sees them. The X11 layer (shell/) implements
// them all; the Wayland routes implement a part each; tests use a fake.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/result.h"

namespace platform {

// One form of the clipboard's content as its owner offered it: the target
// (a MIME type or a name such as "UTF8_STRING"), the type and item size
// (8, 16 or 32 bits) of the data, and the data as it came.
struct ClipboardFormat {
    std::string target;
    std::string type;
    int format = 8;
    std::string bytes;

    bool operator==(const ClipboardFormat&) const = default;
};

// The clipboard's content saved before an insertion: every form the
// owner offered, and its plain text (UTF-8) when it had one. Empty when
// nobody owned the clipboard or nothing could be read.
struct ClipboardContent {
    std::vector<ClipboardFormat> formats;
    std::optional<std::string> text;

    bool empty() const { return formats.empty() && !text; }
};

// The content is at most this large; forms past it are left out.
inline constexpr std::size_t kMaxSavedClipboardBytes = std::size_t{32} << 20;

// An open clipboard. Used by one thread at a time.
class Clipboard {
public:
    virtual ~Clipboard() = default;

    // Everything the current owner offers, each form read with a time-out.
    virtual utils::Result<ClipboardContent> save() = 0;
    // The current plain text; fails when there is none or it cannot be read.
    virtual utils::Result<std::string> text() = 0;
    // Takes the clipboard with text as its only content.
    virtual utils::Result<void> set_text(const std::string& text) = 0;
    // Takes the clipboard with saved content.
    virtual utils::Result<void> restore(const ClipboardContent& content) = 0;
};

enum class Key { control, shift, v, c, backspace };

// Synthesised key events. Dropping it releases every key it still holds.
class Keyboard {
public:
    virtual ~Keyboard() = default;
    virtual utils::Result<void> press(Key key) = 0;
    virtual utils::Result<void> release(Key key) = 0;
    // Down, then up.
    virtual utils::Result<void> click(Key key) = 0;
    // Sends what was pressed so far, for synthesisers that take a whole key
    // sequence at once (with the pauses between its steps); the others send
    // each key at once and have nothing left.
    virtual utils::Result<void> flush() { return {}; }
};

// The class hint of a top-level window (its WM_CLASS), or a Wayland
// window's application id in both fields.
struct WindowClass {
    std::string instance;
    std::string name;
};

// A press or release of the primary mouse button anywhere on the desktop,
// at the pointer in logical points of the desktop (origin at the top-left
// corner, y downwards).
struct MouseEvent {
    enum class Kind { down, up };
    Kind kind = Kind::down;
    double x = 0;
    double y = 0;
    // 1 for a lone press; 2, 3, … for each further press that followed the
    // one before within the desktop's double-click time and distance. A
    // release has the count of its press.
    int click_count = 1;
    // The selection's owner changes counted when the first press of this
    // run of clicks came (see selected_text_since).
    std::uint64_t selection_serial = 0;
};

// The clipboard of the session.
class ClipboardAccess {
public:
    virtual ~ClipboardAccess() = default;
    // Any thread; fails with the system's reason.
    virtual utils::Result<std::unique_ptr<Clipboard>> open_clipboard() = 0;
};

// Key events synthesised into the focused application.
class KeySynthesis {
public:
    virtual ~KeySynthesis() = default;
    // Whether key events can be synthesised into the focused application now.
    virtual bool can_synthesize_keys() = 0;
    // Whether the session has a route that reaches every application (one
    // whose approval the desktop is still asking for counts); the trust
    // check's answer.
    virtual bool keys_trusted() { return can_synthesize_keys(); }
    // Asks the desktop again for a route it refused; nothing where there is
    // nothing to ask.
    virtual void request_keys() {}
    // Why keys cannot be synthesised now, added to the refusal; empty when
    // there is nothing to add.
    virtual std::string keys_denial() { return {}; }
    // Call on the main thread; fails with the reason it cannot be made.
    virtual utils::Result<std::unique_ptr<Keyboard>> create_keyboard() = 0;
};

// The application in front.
class FocusedApplication {
public:
    virtual ~FocusedApplication() = default;
    // The window that has the focus; none when the desktop names none.
    virtual utils::Result<std::optional<WindowClass>> active_window_class() = 0;
    // The process of the window that has the focus, as the window states
    // it; none when no window has it or the window names no process.
    virtual std::optional<std::int32_t> active_window_pid() = 0;
    // The application id of a process: the class of a window it states as
    // its own, else its executable's base name; none when neither is known.
    virtual std::optional<std::string> application_id(std::int32_t pid) = 0;
    // Brings a top-level window of the process to the front with the focus;
    // false when the process has none or the request cannot be sent.
    virtual bool activate_application(std::int32_t pid) {
        (void)pid;
        return false;
    }
};

// The pointer and the selection anywhere on the desktop.
class PointerWatch {
public:
    virtual ~PointerWatch() = default;
    // Blocks the calling thread, handing it every primary-button event of
    // the desktop in order, until the desktop layer goes away; it only
    // listens. Fails at once when no listener can be made.
    virtual utils::Result<void> listen_mouse(std::function<void(const MouseEvent&)> on_event) {
        (void)on_event;
        return utils::fail(std::string("the desktop reports no mouse events"));
    }
    // The text selected anywhere on the desktop, when the selection changed
    // owner after the given serial of a mouse event; none otherwise, or when
    // it holds no text. Any thread.
    virtual std::optional<std::string> selected_text_since(std::uint64_t serial) {
        (void)serial;
        return std::nullopt;
    }
    // The selection's owner changes counted so far (the serial a mouse
    // event would carry now).
    virtual std::uint64_t selection_serial() { return 0; }
    // A count that moves each time the clipboard changes owner; -1 when it
    // cannot be counted (no mouse listener runs).
    virtual std::int64_t clipboard_change_count() { return -1; }
};

// Everything the back end asks of the desktop; each part comes from the
// session's route for it.
class DesktopInput : public ClipboardAccess, public KeySynthesis, public FocusedApplication, public PointerWatch {};

}  // namespace platform
