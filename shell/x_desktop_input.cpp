#include "shell/x_desktop_input.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "platform/click_count.h"
#include "platform/xft_scale.h"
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

// XTEST key events on a connection of the main thread's. The V and C keys
// are the ones that type v and c on the current layout, or spare keycodes
// mapped to them for the keyboard's lifetime.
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
        for (const KeyCode code : remapped_) {
            std::array<KeySym, 2> none{NoSymbol, NoSymbol};
            XChangeKeyboardMapping(connection_->display(), code, 2, none.data(), 1);
        }
        if (!remapped_.empty()) (void)connection_->sync_errors();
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
        codes_[index(platform::Key::control)] = XKeysymToKeycode(display, XK_Control_L);
        codes_[index(platform::Key::shift)] = XKeysymToKeycode(display, XK_Shift_L);
        codes_[index(platform::Key::backspace)] = XKeysymToKeycode(display, XK_BackSpace);
        if (codes_[0] == 0 || codes_[1] == 0) return utils::fail("the keyboard map has no Control or Shift key");
        for (const auto& [key, lower, upper] : {std::tuple{platform::Key::v, XK_v, XK_V}, std::tuple{platform::Key::c, XK_c, XK_C}}) {
            auto& code = codes_[index(key)];
            code = keycode_on_current_group(display, lower);
            if (code != 0) continue;
            const KeyCode spare = spare_keycode(display);
            if (spare == 0) return utils::fail(fmt::format("no key types {} and no keycode is free to map it", XKeysymToString(lower)));
            std::array<KeySym, 2> syms{static_cast<KeySym>(lower), static_cast<KeySym>(upper)};
            XChangeKeyboardMapping(display, spare, 2, syms.data(), 1);
            if (connection_->sync_errors() != 0) {
                return utils::fail(fmt::format("a free keycode cannot be mapped to {}", XKeysymToString(lower)));
            }
            remapped_.push_back(spare);
            code = spare;
        }
        return {};
    }

    static std::size_t index(platform::Key key) { return static_cast<std::size_t>(key); }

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
    std::array<KeyCode, 5> codes_{};  // by platform::Key
    std::array<bool, 5> held_{};
    std::vector<KeyCode> remapped_;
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

// The logical points of the desktop per pixel: Xft.dpi over 96, else 1.
double desktop_scale(Display* display) {
    const char* resources = XResourceManagerString(display);
    if (resources == nullptr) return 1.0;
    return platform::xft_scale(resources).value_or(1.0);
}

class XDesktopInput : public platform::DesktopInput {
public:
    XDesktopInput(std::string display_name, platform::ClickRules rules)
        : display_name_(std::move(display_name)), rules_(rules), owner_(display_name_) {}

    // Ends every listener and waits until they have returned; at most 2 s,
    // as one may be waiting for the main thread (a window request of its
    // callback) while the main thread is here at the end of the run.
    ~XDesktopInput() override {
        std::unique_lock lock(listen_mutex_);
        stopping_ = true;
        for (const int fd : stop_fds_) (void)!::write(fd, "x", 1);
        (void)listeners_done_.wait_for(lock, std::chrono::seconds(2), [this] { return listeners_ == 0; });
    }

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

    // The first window of the managed list that states the process as its
    // own, asked for by an EWMH _NET_ACTIVE_WINDOW message as a pager sends
    // it (window managers refuse focus stealing to applications).
    bool activate_application(std::int32_t pid) override {
        if (pid <= 0) return false;
        auto opened = Connection::open(display_name_);
        if (!opened) return false;
        auto& connection = **opened;
        const auto managed = long_items(connection, connection.root(), "_NET_CLIENT_LIST", XA_WINDOW, 4096);
        for (const unsigned long window : managed) {
            if (window == 0 || window_pid(connection, static_cast<::Window>(window)) != pid) continue;
            XEvent message{};
            message.xclient.type = ClientMessage;
            message.xclient.window = static_cast<::Window>(window);
            message.xclient.message_type = connection.atom("_NET_ACTIVE_WINDOW");
            message.xclient.format = 32;
            message.xclient.data.l[0] = 2;  // source: a pager
            message.xclient.data.l[1] = CurrentTime;
            XSendEvent(connection.display(), connection.root(), False, SubstructureRedirectMask | SubstructureNotifyMask,
                       &message);
            return connection.sync_errors() == 0;
        }
        return false;
    }

    // Raw button events of XInput 2 on the root window (they reach us
    // whoever grabs the pointer), the pointer read where each came, and
    // XFixes owner changes of PRIMARY and CLIPBOARD, on a connection of
    // this thread's.
    utils::Result<void> listen_mouse(std::function<void(const platform::MouseEvent&)> on_event) override {
        int stop[2];
        if (::pipe(stop) != 0) return utils::fail("the mouse listener cannot make its wake pipe");
        {
            std::lock_guard lock(listen_mutex_);
            if (stopping_) {
                ::close(stop[0]);
                ::close(stop[1]);
                return {};
            }
            ++listeners_;
            stop_fds_.push_back(stop[1]);
        }
        // Registered from the start, so the destructor waits for us.
        struct Unregister {
            XDesktopInput& self;
            int stop[2];
            // Notified under the lock: the destructor may finish once it is free.
            ~Unregister() {
                std::lock_guard lock(self.listen_mutex_);
                self.stop_fds_.erase(std::find(self.stop_fds_.begin(), self.stop_fds_.end(), stop[1]));
                ::close(stop[0]);
                ::close(stop[1]);
                --self.listeners_;
                self.listeners_done_.notify_all();
            }
        } unregister{*this, {stop[0], stop[1]}};
        auto opened = Connection::open(display_name_);
        if (!opened) return std::move(opened).take_error();
        auto& connection = **opened;
        Display* display = connection.display();
        int xi_opcode = 0;
        int first_event = 0;
        int first_error = 0;
        int major = 2;
        int minor = 2;
        if (!XQueryExtension(display, "XInputExtension", &xi_opcode, &first_event, &first_error) ||
            XIQueryVersion(display, &major, &minor) != Success) {
            return utils::fail("the X server has no XInput 2");
        }
        int fixes_event = 0;
        if (!XFixesQueryExtension(display, &fixes_event, &first_error)) return utils::fail("the X server has no XFIXES");
        std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
        XISetMask(bits.data(), XI_RawButtonPress);
        XISetMask(bits.data(), XI_RawButtonRelease);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
        XISelectEvents(display, connection.root(), &mask, 1);
        const Atom primary = XA_PRIMARY;
        const Atom clipboard = connection.atom("CLIPBOARD");
        XFixesSelectSelectionInput(display, connection.root(), primary, XFixesSetSelectionOwnerNotifyMask);
        XFixesSelectSelectionInput(display, connection.root(), clipboard, XFixesSetSelectionOwnerNotifyMask);
        if (const int error = connection.sync_errors(); error != 0) {
            return utils::fail(fmt::format("the X server refused the mouse listener (error {})", error));
        }
        std::int64_t uncounted = -1;
        (void)clipboard_changes_.compare_exchange_strong(uncounted, 0);
        const double scale = desktop_scale(display);
        platform::ClickCounter clicks(rules_);
        std::uint64_t run_serial = 0;
        bool stopped = false;
        while (!stopped) {
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == fixes_event + XFixesSelectionNotify) {
                    const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
                    if (notify.selection == primary) ++primary_changes_;
                    if (notify.selection == clipboard) ++clipboard_changes_;
                    continue;
                }
                if (event.type != GenericEvent || event.xcookie.extension != xi_opcode) continue;
                if (!XGetEventData(display, &event.xcookie)) continue;
                const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
                const bool pressed = event.xcookie.evtype == XI_RawButtonPress;
                const bool primary_button = raw->detail == 1;
                XFreeEventData(display, &event.xcookie);
                if (!primary_button) continue;
                ::Window root = 0;
                ::Window child = 0;
                int x = 0;
                int y = 0;
                int window_x = 0;
                int window_y = 0;
                unsigned int buttons = 0;
                XQueryPointer(display, connection.root(), &root, &child, &x, &y, &window_x, &window_y, &buttons);
                platform::MouseEvent mouse;
                mouse.x = x / scale;
                mouse.y = y / scale;
                if (pressed) {
                    mouse.kind = platform::MouseEvent::Kind::down;
                    mouse.click_count = clicks.press(x, y, platform::ClickCounter::Clock::now());
                    if (clicks.run_started()) run_serial = primary_changes_.load();
                } else {
                    mouse.kind = platform::MouseEvent::Kind::up;
                    mouse.click_count = std::max(clicks.count(), 1);
                }
                mouse.selection_serial = run_serial;
                on_event(mouse);
            }
            std::array<pollfd, 2> fds{pollfd{ConnectionNumber(display), POLLIN, 0}, pollfd{stop[0], POLLIN, 0}};
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
            stopped = (fds[1].revents & POLLIN) != 0 || (fds[0].revents & (POLLERR | POLLHUP)) != 0;
        }
        return {};
    }

    // PRIMARY, which GTK, Qt and the terminals set on every selection.
    std::optional<std::string> selected_text_since(std::uint64_t serial) override {
        if (primary_changes_.load() == serial) return std::nullopt;
        auto opened = Connection::open(display_name_);
        if (!opened) return std::nullopt;
        x11::ClipboardReader primary(std::move(*opened), owner_, "PRIMARY");
        auto text = primary.text();
        if (!text) return std::nullopt;
        return std::move(*text);
    }

    std::uint64_t selection_serial() override { return primary_changes_.load(); }
    std::int64_t clipboard_change_count() override { return clipboard_changes_.load(); }

private:
    const std::string display_name_;
    const platform::ClickRules rules_;
    x11::ClipboardOwner owner_;

    std::atomic<std::uint64_t> primary_changes_{0};
    std::atomic<std::int64_t> clipboard_changes_{-1};
    std::mutex listen_mutex_;
    std::condition_variable listeners_done_;
    int listeners_ = 0;
    bool stopping_ = false;
    std::vector<int> stop_fds_;
};

}  // namespace

std::unique_ptr<platform::DesktopInput> make_x_desktop_input(std::string display_name, platform::ClickRules rules) {
    return std::make_unique<XDesktopInput>(std::move(display_name), rules);
}

}  // namespace shell
