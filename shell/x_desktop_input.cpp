#include "shell/x_desktop_input.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "shell/x_clipboard.h"
#include "shell/x_connection.h"

namespace shell {

namespace {

using x11::Connection;

bool has_xtest(Display* display) {
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    return XTestQueryExtension(display, &event_base, &error_base, &major, &minor) == True;
}

// The keycode that gives keysym on the keyboard's current group without
// modifiers; 0 when no key does.
KeyCode keycode_on_current_group(Display* display, KeySym keysym) {
    XkbStateRec state{};
    const int group = XkbGetState(display, XkbUseCoreKbd, &state) == Success ? state.group : 0;
    int min_code = 0;
    int max_code = 0;
    XDisplayKeycodes(display, &min_code, &max_code);
    for (int code = min_code; code <= max_code; ++code) {
        if (XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), group, 0) == keysym) return static_cast<KeyCode>(code);
    }
    for (int code = min_code; code <= max_code; ++code) {
        if (XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), 0, 0) == keysym) return static_cast<KeyCode>(code);
    }
    return 0;
}

// A keycode the keyboard map leaves without any keysym; 0 when none is.
KeyCode spare_keycode(Display* display) {
    int min_code = 0;
    int max_code = 0;
    XDisplayKeycodes(display, &min_code, &max_code);
    int per_code = 0;
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    if (map == nullptr) return 0;
    KeyCode spare = 0;
    for (int code = max_code; code >= min_code && spare == 0; --code) {
        bool empty = true;
        for (int i = 0; i < per_code; ++i) empty = empty && map[(code - min_code) * per_code + i] == NoSymbol;
        if (empty) spare = static_cast<KeyCode>(code);
    }
    XFree(map);
    return spare;
}

// XTEST key events on a connection of the main thread's. The V key is the
// one that types v on the current layout, or a spare keycode mapped to v
// for the keyboard's lifetime.
class XKeyboard : public platform::Keyboard {
public:
    static utils::Result<std::unique_ptr<platform::Keyboard>> create(const std::string& display_name) {
        auto opened = Connection::open(display_name);
        if (!opened) return std::move(opened).take_error();
        auto keyboard = std::unique_ptr<XKeyboard>(new XKeyboard(std::move(*opened)));
        if (auto ready = keyboard->prepare(); !ready) return std::move(ready).take_error();
        return std::unique_ptr<platform::Keyboard>(std::move(keyboard));
    }

    ~XKeyboard() override {
        for (std::size_t i = 0; i < held_.size(); ++i) {
            if (held_[i]) (void)send(codes_[i], false);
        }
        if (remapped_ != 0) {
            std::array<KeySym, 2> none{NoSymbol, NoSymbol};
            XChangeKeyboardMapping(connection_->display(), remapped_, 2, none.data(), 1);
            connection_->sync_errors();
        }
    }

    utils::Result<void> press(platform::Key key) override { return set(key, true); }
    utils::Result<void> release(platform::Key key) override { return set(key, false); }
    utils::Result<void> click(platform::Key key) override {
        if (auto down = set(key, true); !down) return down;
        return set(key, false);
    }

private:
    explicit XKeyboard(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

    utils::Result<void> prepare() {
        Display* display = connection_->display();
        if (!has_xtest(display)) return utils::fail("the X server has no XTEST extension");
        codes_[0] = XKeysymToKeycode(display, XK_Control_L);
        codes_[1] = XKeysymToKeycode(display, XK_Shift_L);
        codes_[2] = keycode_on_current_group(display, XK_v);
        if (codes_[0] == 0 || codes_[1] == 0) return utils::fail("the keyboard map has no Control or Shift key");
        if (codes_[2] == 0) {
            remapped_ = spare_keycode(display);
            if (remapped_ == 0) return utils::fail("no key types v and no keycode is free to map it");
            std::array<KeySym, 2> v{XK_v, XK_V};
            XChangeKeyboardMapping(display, remapped_, 2, v.data(), 1);
            if (connection_->sync_errors() != 0) {
                remapped_ = 0;
                return utils::fail("a free keycode cannot be mapped to v");
            }
            codes_[2] = remapped_;
        }
        return {};
    }

    utils::Result<void> set(platform::Key key, bool down) {
        const auto index = static_cast<std::size_t>(key);
        if (auto sent = send(codes_[index], down); !sent) return sent;
        held_[index] = down;
        return {};
    }

    utils::Result<void> send(KeyCode code, bool down) {
        if (XTestFakeKeyEvent(connection_->display(), code, down ? True : False, CurrentTime) == 0) {
            return utils::fail("XTEST refused the key event");
        }
        if (const int error = connection_->sync_errors(); error != 0) {
            return utils::fail(fmt::format("the X server refused the key event (error {})", error));
        }
        return {};
    }

    std::unique_ptr<Connection> connection_;
    std::array<KeyCode, 3> codes_{};  // by platform::Key
    std::array<bool, 3> held_{};
    KeyCode remapped_ = 0;
};

// The 32-bit items of a window property of the given type; empty when the
// window lacks it or it has another type or format.
std::vector<unsigned long> long_items(Connection& connection, ::Window window, const char* name, Atom wanted,
                                      long max_items) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(connection.display(), window, connection.atom(name), 0, max_items, False, wanted, &type,
                           &format, &items, &after, &data) != Success) {
        (void)connection.sync_errors();
        return out;
    }
    if (data != nullptr) {
        // Xlib hands 32-bit items as longs.
        if (type == wanted && format == 32) {
            const auto* values = reinterpret_cast<const unsigned long*>(data);
            out.assign(values, values + items);
        }
        XFree(data);
    }
    (void)connection.sync_errors();
    return out;
}

// The window with the focus; 0 when the window manager names none.
::Window active_window(Connection& connection) {
    const auto items = long_items(connection, connection.root(), "_NET_ACTIVE_WINDOW", XA_WINDOW, 1);
    return items.empty() ? 0 : static_cast<::Window>(items[0]);
}

// The process a window states as its own (_NET_WM_PID).
std::optional<std::int32_t> window_pid(Connection& connection, ::Window window) {
    if (window == 0) return std::nullopt;
    const auto items = long_items(connection, window, "_NET_WM_PID", XA_CARDINAL, 1);
    if (items.empty() || items[0] == 0 || items[0] > 0x7fffffffUL) return std::nullopt;
    return static_cast<std::int32_t>(items[0]);
}

// The class of a window's WM_CLASS; none when it has none or it is empty.
std::optional<std::string> window_class_name(Connection& connection, ::Window window) {
    XClassHint hint{};
    const bool named = XGetClassHint(connection.display(), window, &hint) != 0;
    (void)connection.sync_errors();
    if (!named) return std::nullopt;
    std::optional<std::string> name;
    if (hint.res_class != nullptr && hint.res_class[0] != '\0') name = hint.res_class;
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    return name;
}

// The base name of a process's executable (/proc/<pid>/exe, else the
// shorter name in /proc/<pid>/comm when the link cannot be read).
std::optional<std::string> executable_name(std::int32_t pid) {
    const std::filesystem::path proc = std::filesystem::path("/proc") / std::to_string(pid);
    std::error_code error;
    const auto target = std::filesystem::read_symlink(proc / "exe", error);
    if (!error && !target.filename().empty()) return target.filename().string();
    std::ifstream comm(proc / "comm");
    std::string name;
    if (comm && std::getline(comm, name) && !name.empty()) return name;
    return std::nullopt;
}

class XDesktopInput : public platform::DesktopInput {
public:
    explicit XDesktopInput(std::string display_name) : display_name_(std::move(display_name)), owner_(display_name_) {}

    utils::Result<std::unique_ptr<platform::Clipboard>> open_clipboard() override {
        auto opened = Connection::open(display_name_);
        if (!opened) return std::move(opened).take_error();
        return std::unique_ptr<platform::Clipboard>(std::make_unique<x11::ClipboardReader>(std::move(*opened), owner_));
    }

    bool can_synthesize_keys() override {
        auto opened = Connection::open(display_name_);
        return opened && has_xtest((*opened)->display());
    }

    utils::Result<std::unique_ptr<platform::Keyboard>> create_keyboard() override {
        return XKeyboard::create(display_name_);
    }

    utils::Result<std::optional<platform::WindowClass>> active_window_class() override {
        auto opened = Connection::open(display_name_);
        if (!opened) return std::move(opened).take_error();
        auto& connection = **opened;
        Display* display = connection.display();
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, connection.root(), connection.atom("_NET_ACTIVE_WINDOW"), 0, 1, False, XA_WINDOW,
                               &type, &format, &items, &after, &data) != Success) {
            return utils::fail("_NET_ACTIVE_WINDOW cannot be read");
        }
        ::Window active = 0;
        if (data != nullptr) {
            if (type == XA_WINDOW && format == 32 && items == 1) active = static_cast<::Window>(*reinterpret_cast<long*>(data));
            XFree(data);
        }
        if (active == 0) return std::optional<platform::WindowClass>();
        XClassHint hint{};
        const bool named = XGetClassHint(display, active, &hint) != 0;
        (void)connection.sync_errors();
        if (!named) return std::optional<platform::WindowClass>(platform::WindowClass{});
        platform::WindowClass window_class{hint.res_name != nullptr ? hint.res_name : "",
                                           hint.res_class != nullptr ? hint.res_class : ""};
        if (hint.res_name != nullptr) XFree(hint.res_name);
        if (hint.res_class != nullptr) XFree(hint.res_class);
        return std::optional<platform::WindowClass>(std::move(window_class));
    }

    std::optional<std::int32_t> active_window_pid() override {
        auto opened = Connection::open(display_name_);
        if (!opened) return std::nullopt;
        return window_pid(**opened, active_window(**opened));
    }

    // The focused window when it is the process's, else the first window
    // of the managed list that is.
    std::optional<std::string> application_id(std::int32_t pid) override {
        if (pid <= 0) return std::nullopt;
        if (auto opened = Connection::open(display_name_)) {
            auto& connection = **opened;
            std::vector<unsigned long> windows{active_window(connection)};
            const auto managed = long_items(connection, connection.root(), "_NET_CLIENT_LIST", XA_WINDOW, 4096);
            windows.insert(windows.end(), managed.begin(), managed.end());
            for (const unsigned long window : windows) {
                if (window == 0 || window_pid(connection, static_cast<::Window>(window)) != pid) continue;
                if (auto name = window_class_name(connection, static_cast<::Window>(window))) return name;
            }
        }
        return executable_name(pid);
    }

private:
    const std::string display_name_;
    x11::ClipboardOwner owner_;
};

}  // namespace

std::unique_ptr<platform::DesktopInput> make_x_desktop_input(std::string display_name) {
    return std::make_unique<XDesktopInput>(std::move(display_name));
}

}  // namespace shell
