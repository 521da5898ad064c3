/*
 * Grabs key combinations on the X root window and reports their presses and releases to handlers
 * on the main thread. A reader thread only polls the connection: when data arrives it posts a read
 * to the main thread and waits for it to finish, so the events and the registrations are handled
 * on one thread. Registering translates a physical key name to a keycode through XKB, then grabs
 * it once for each mix of lock keys. Shutting down wakes the reader from either of its waits and
 * joins it before the display is closed.
 */
#include "shell/x11_hotkeys.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "logging/logging.h"
#include "utils/thread.h"

// Last: Xlib's macros (Status, None, True…) would clash with names above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace shell {

namespace {

constexpr std::string_view kTarget = "shell::x11_hotkeys";

// Code name → XKB key name of the same physical key.
struct KeyPosition {
    std::string_view code;
    std::string_view xkb;
};

// Shortcuts are bound to positions, not letters: "KeyQ" is AD01, the first key of the upper letter
// row, whatever symbol the layout puts there.
constexpr KeyPosition kPositions[] = {
    {"KeyQ", "AD01"}, {"KeyW", "AD02"}, {"KeyE", "AD03"}, {"KeyR", "AD04"}, {"KeyT", "AD05"}, {"KeyY", "AD06"},
    {"KeyU", "AD07"}, {"KeyI", "AD08"}, {"KeyO", "AD09"}, {"KeyP", "AD10"}, {"KeyA", "AC01"}, {"KeyS", "AC02"},
    {"KeyD", "AC03"}, {"KeyF", "AC04"}, {"KeyG", "AC05"}, {"KeyH", "AC06"}, {"KeyJ", "AC07"}, {"KeyK", "AC08"},
    {"KeyL", "AC09"}, {"KeyZ", "AB01"}, {"KeyX", "AB02"}, {"KeyC", "AB03"}, {"KeyV", "AB04"}, {"KeyB", "AB05"},
    {"KeyN", "AB06"}, {"KeyM", "AB07"},
    {"Digit1", "AE01"}, {"Digit2", "AE02"}, {"Digit3", "AE03"}, {"Digit4", "AE04"}, {"Digit5", "AE05"},
    {"Digit6", "AE06"}, {"Digit7", "AE07"}, {"Digit8", "AE08"}, {"Digit9", "AE09"}, {"Digit0", "AE10"},
    {"Minus", "AE11"}, {"Equal", "AE12"}, {"Backquote", "TLDE"}, {"BracketLeft", "AD11"}, {"BracketRight", "AD12"},
    {"Backslash", "BKSL"}, {"Semicolon", "AC10"}, {"Quote", "AC11"}, {"Comma", "AB08"}, {"Period", "AB09"},
    {"Slash", "AB10"},
    {"F1", "FK01"}, {"F2", "FK02"}, {"F3", "FK03"}, {"F4", "FK04"}, {"F5", "FK05"}, {"F6", "FK06"},
    {"F7", "FK07"}, {"F8", "FK08"}, {"F9", "FK09"}, {"F10", "FK10"}, {"F11", "FK11"}, {"F12", "FK12"},
    {"F13", "FK13"}, {"F14", "FK14"}, {"F15", "FK15"}, {"F16", "FK16"}, {"F17", "FK17"}, {"F18", "FK18"},
    {"F19", "FK19"}, {"F20", "FK20"}, {"F21", "FK21"}, {"F22", "FK22"}, {"F23", "FK23"}, {"F24", "FK24"},
    {"Backspace", "BKSP"}, {"CapsLock", "CAPS"}, {"Enter", "RTRN"}, {"Space", "SPCE"}, {"Tab", "TAB"},
    {"Delete", "DELE"}, {"Insert", "INS"}, {"Home", "HOME"}, {"End", "END"}, {"PageUp", "PGUP"},
    {"PageDown", "PGDN"}, {"Escape", "ESC"}, {"PrintScreen", "PRSC"}, {"ScrollLock", "SCLK"}, {"Pause", "PAUS"},
    {"ArrowUp", "UP"}, {"ArrowDown", "DOWN"}, {"ArrowLeft", "LEFT"}, {"ArrowRight", "RGHT"},
    {"Numpad0", "KP0"}, {"Numpad1", "KP1"}, {"Numpad2", "KP2"}, {"Numpad3", "KP3"}, {"Numpad4", "KP4"},
    {"Numpad5", "KP5"}, {"Numpad6", "KP6"}, {"Numpad7", "KP7"}, {"Numpad8", "KP8"}, {"Numpad9", "KP9"},
    {"NumLock", "NMLK"}, {"NumpadAdd", "KPAD"}, {"NumpadDecimal", "KPDL"}, {"NumpadDivide", "KPDV"},
    {"NumpadEnter", "KPEN"}, {"NumpadEqual", "KPEQ"}, {"NumpadMultiply", "KPMU"}, {"NumpadSubtract", "KPSU"},
    {"AudioVolumeUp", "VOL+"}, {"AudioVolumeDown", "VOL-"}, {"AudioVolumeMute", "MUTE"},
    // The media keys have no symbolic XKB names: these are the Linux input
    // codes plus 8, as the evdev keycode set names them.
    {"MediaPlay", "I208"}, {"MediaPause", "I209"}, {"MediaPlayPause", "I172"}, {"MediaStop", "I174"},
    {"MediaTrackNext", "I171"}, {"MediaTrackPrevious", "I173"},
};

// Empty for an unknown code, which grab reports as a key the keyboard lacks.
std::string_view xkb_name_of(std::string_view code) {
    for (const auto& position : kPositions) {
        if (position.code == code) return position.xkb;
    }
    return {};
}

bool same_name(const char* name, std::string_view wanted) {
    // XKB names are fixed four-byte fields with no terminator when full: "AD01" fills all four,
    // "TAB" is padded with a zero. The length must therefore be bounded.
    return std::string_view(name, strnlen(name, XkbKeyNameLength)) == wanted;
}

// The keycode of an XKB key name (aliases followed), 0 when none.
unsigned keycode_named(Display* display, std::string_view wanted) {
    // Asks for no map components, just a descriptor for XkbGetNames to fill.
    XkbDescPtr keyboard = XkbGetMap(display, 0, XkbUseCoreKbd);
    if (keyboard == nullptr) return 0;
    unsigned found = 0;
    if (XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, keyboard) == Success && keyboard->names != nullptr) {
        const XkbNamesPtr names = keyboard->names;
        for (int i = 0; i < names->num_key_aliases && names->key_aliases != nullptr; ++i) {
            if (same_name(names->key_aliases[i].alias, wanted)) {
                // From here on, the wanted name points into the descriptor's memory, so the
                // descriptor may be freed only after the keycode search.
                wanted = std::string_view(names->key_aliases[i].real, strnlen(names->key_aliases[i].real, XkbKeyNameLength));
                break;
            }
        }
        // X keycodes start at 8 or higher, which leaves 0 free to mean that nothing was found.
        for (unsigned code = keyboard->min_key_code; code <= keyboard->max_key_code && names->keys != nullptr; ++code) {
            if (same_name(names->keys[code].name, wanted)) {
                found = code;
                break;
            }
        }
    }
    XkbFreeKeyboard(keyboard, 0, True);
    return found;
}

// The modifier bit a lock key sets (NumLock, ScrollLock), 0 when none.
unsigned modifier_of(Display* display, KeySym lock) {
    XModifierKeymap* map = XGetModifierMapping(display);
    if (map == nullptr) return 0;
    unsigned mask = 0;
    for (int modifier = 0; modifier < 8 && mask == 0; ++modifier) {
        for (int k = 0; k < map->max_keypermod; ++k) {
            // The map is eight rows of max_keypermod keycodes, with 0 for an unused slot. With
            // four per row, NumLock at index 16 is in row 4, giving 1 << 4 = 16, which is
            // Mod2Mask.
            const KeyCode code = map->modifiermap[modifier * map->max_keypermod + k];
            if (code != 0 && XkbKeycodeToKeysym(display, code, 0, 0) == lock) {
                mask = 1u << modifier;
                break;
            }
        }
    }
    XFreeModifiermap(map);
    return mask;
}

// Alt and Super use the conventional Mod1 and Mod4 bits; unlike the lock keys, they are not looked
// up in the server's modifier map.
unsigned x_modifiers(std::uint8_t modifiers) {
    unsigned mask = 0;
    if (modifiers & platform::kShift) mask |= ShiftMask;
    if (modifiers & platform::kControl) mask |= ControlMask;
    if (modifiers & platform::kAlt) mask |= Mod1Mask;
    if (modifiers & platform::kSuper) mask |= Mod4Mask;
    return mask;
}

// Errors of one display caught while a grab is checked; the others go on
// to the handler that was there before (GDK's on the desktop).
struct ErrorTrap {
    Display* display = nullptr;
    // The first X error code caught, 0 while there is none.
    int error = 0;
    XErrorHandler previous = nullptr;
};
ErrorTrap* active_trap = nullptr;  // main thread only

// Xlib has one error handler for the whole process, so the display is compared before an error is
// claimed. Only the first error is kept, so a later one from the clean-up cannot hide why the grab
// failed.
int trap_error(Display* display, XErrorEvent* event) {
    if (active_trap != nullptr && display == active_trap->display) {
        if (active_trap->error == 0) active_trap->error = event->error_code;
        return 0;
    }
    return active_trap != nullptr && active_trap->previous != nullptr ? active_trap->previous(display, event) : 0;
}

}  // namespace

struct X11HotKeys::Impl {
    struct Registration {
        unsigned keycode = 0;
        unsigned modifiers = 0;  // X modifier mask
        platform::HotKeyHandler handler;
        // True from a reported press until its release; it filters out repeats and releases whose
        // press was not reported.
        bool held = false;
    };

    // Between the reader thread and the main thread.
    struct Watch {
        std::mutex mutex;
        std::condition_variable changed;
        bool read = true;  // the last posted read has run
        bool stop = false;
    };

    platform::MainThread& main_thread;
    Display* display = nullptr;
    ::Window root = 0;
    // Three lock keys give at most 2 × 2 × 2 = 8 mixes; only the first variant_count entries are
    // valid.
    std::array<unsigned, 8> lock_variants{};
    std::size_t variant_count = 0;
    bool detectable_repeat = false;  // the server sends no release between repeats
    std::map<std::string, Registration> registered;  // by normalised text; main thread only
    // Shared separately from Impl: a posted read keeps its own pointer, so it can still signal
    // completion after Impl is gone.
    std::shared_ptr<Watch> watch = std::make_shared<Watch>();
    // An eventfd that wakes the reader out of its endless poll.
    int stop_fd = -1;
    std::thread reader;

    explicit Impl(platform::MainThread& main) : main_thread(main) {}

    // The reader may be blocked in poll or waiting for a posted read, so both are woken. The join
    // has to come before the closing calls, because the thread uses both descriptors. It also
    // copes with a partly opened object: each resource is checked before it is released.
    ~Impl() {
        {
            // Set under the mutex, so the reader cannot test the flag, miss the notification and
            // then sleep.
            std::lock_guard lock(watch->mutex);
            watch->stop = true;
        }
        watch->changed.notify_all();
        if (stop_fd >= 0) {
            const std::uint64_t one = 1;
            (void)!::write(stop_fd, &one, sizeof one);
        }
        if (reader.joinable()) reader.join();
        if (stop_fd >= 0) ::close(stop_fd);
        if (display != nullptr) XCloseDisplay(display);
    }

    // Every mix of CapsLock, NumLock and ScrollLock, so a lit lock key does
    // not hide the combination.
    void find_lock_variants() {
        const std::array<unsigned, 3> locks{LockMask, modifier_of(display, XK_Num_Lock), modifier_of(display, XK_Scroll_Lock)};
        std::array<unsigned, 3> present{};
        std::size_t count = 0;
        for (const unsigned mask : locks) {
            if (mask != 0) present[count++] = mask;
        }
        variant_count = std::size_t{1} << count;
        // Each bit of the subset number selects one lock that is present. With CapsLock at 2,
        // NumLock at 16 and no ScrollLock, the variants are 0, 2, 16 and 18.
        for (std::size_t subset = 0; subset < variant_count; ++subset) {
            unsigned mask = 0;
            for (std::size_t bit = 0; bit < count; ++bit) {
                if (subset & (std::size_t{1} << bit)) mask |= present[bit];
            }
            lock_variants[subset] = mask;
        }
    }

    // The last variant has every subset bit set, so it is the union of all locks, 18 in that
    // example. find_lock_variants must have run first, since variant_count starts at 0.
    unsigned ignored_locks() const { return lock_variants[variant_count - 1]; }

    void ungrab(const Registration& registration) {
        for (std::size_t i = 0; i < variant_count; ++i) {
            XUngrabKey(display, static_cast<int>(registration.keycode), registration.modifiers | lock_variants[i], root);
        }
    }

    utils::Result<void> grab(const platform::Shortcut& shortcut, platform::HotKeyHandler handler) {
        const std::string name = platform::normalized(shortcut);
        // Checked before asking the server, because grabbing a combination again from the same
        // connection raises no error and the duplicate would go unnoticed.
        if (registered.contains(name)) return utils::fail(fmt::format("{} is already registered", name));
        const std::string_view xkb = xkb_name_of(shortcut.code);
        const unsigned keycode = xkb.empty() ? 0 : keycode_named(display, xkb);
        if (keycode == 0) return utils::fail(fmt::format("this keyboard has no key {}", shortcut.code));
        Registration registration{keycode, x_modifiers(shortcut.modifiers), std::move(handler)};

        // The trap must be in place before the first grab and stay until the last sync, since X
        // errors arrive asynchronously.
        ErrorTrap trap{display, 0, nullptr};
        active_trap = &trap;
        trap.previous = XSetErrorHandler(trap_error);
        // A grab matches the modifier state exactly, so one shortcut needs a grab for each lock
        // variant.
        for (std::size_t i = 0; i < variant_count; ++i) {
            XGrabKey(display, static_cast<int>(keycode), registration.modifiers | lock_variants[i], root, False,
                     GrabModeAsync, GrabModeAsync);
        }
        // XGrabKey has no reply; the round trip makes the server process the requests, so that
        // their errors reach the trap before it is read.
        XSync(display, False);
        if (trap.error != 0) {
            // Some variants may have been granted before one failed. All are given up so that no
            // partial grab stays behind, and the second sync keeps any late error inside the trap.
            ungrab(registration);
            XSync(display, False);
        }
        XSetErrorHandler(trap.previous);
        active_trap = nullptr;

        // BadAccess is the server's answer when another client already holds the same key and
        // modifiers.
        if (trap.error == BadAccess) return utils::fail(fmt::format("{} is already taken by another program", name));
        if (trap.error != 0) return utils::fail(fmt::format("the X server refused {} (error {})", name, trap.error));
        registered.emplace(name, std::move(registration));
        return {};
    }

    // Does not sync, so callers can drop several registrations and then make a single round trip.
    // The iterator is invalid afterwards.
    void release(std::map<std::string, Registration>::iterator at) {
        ungrab(at->second);
        registered.erase(at);
    }

    // Reads every queued event and reports the registered keys (main thread).
    void read_events() {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == KeyPress) {
                pressed(event.xkey);
            } else if (event.type == KeyRelease) {
                released(event.xkey);
            }
        }
    }

    void pressed(const XKeyEvent& key) {
        // Drops locks and pointer buttons from the state. Control with NumLock lit is 4 | 16 = 20,
        // and without the ignored 18 it becomes 4, which equals the registered mask.
        const unsigned modifiers = key.state & ~ignored_locks() & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
        for (auto& [name, registration] : registered) {
            if (registration.keycode != key.keycode || registration.modifiers != modifiers) continue;
            if (registration.held) return;  // auto-repeat
            registration.held = true;
            report(registration.handler, platform::HotKeyState::pressed);
            return;
        }
    }

    void released(const XKeyEvent& key) {
        // Without detectable auto-repeat a repeat is a release and a press
        // at the same time. (With it, a quick release and new press may
        // share a time too, so this is no rule then.)
        if (!detectable_repeat && XEventsQueued(display, QueuedAfterReading) > 0) {
            // The queue was checked first because XPeekEvent blocks when it is empty. For a
            // repeat, the matching press is consumed along with the release, so held stays true
            // and neither is reported.
            XEvent next;
            XPeekEvent(display, &next);
            if (next.type == KeyPress && next.xkey.keycode == key.keycode && next.xkey.time == key.time) {
                XNextEvent(display, &next);
                return;
            }
        }
        for (auto& [name, registration] : registered) {
            // Modifiers are not compared: when Control is let go before the letter, the letter's
            // release no longer carries it, yet the shortcut has still ended.
            if (registration.keycode != key.keycode || !registration.held) continue;
            registration.held = false;
            report(registration.handler, platform::HotKeyState::released);
        }
    }

    // The handler is taken by value, so the callable survives if its registration is erased during
    // the call.
    static void report(platform::HotKeyHandler handler, platform::HotKeyState state) {
        if (handler) handler(state);
    }

    // Reader thread: waits until the connection has something to read, then
    // has the main thread read it, and waits for that before looking again.
    void watch_connection(std::weak_ptr<Impl> self) {
        // Just fetches the descriptor; this thread does not read from the display itself.
        const int x_fd = ConnectionNumber(display);
        for (;;) {
            pollfd ready[2] = {{x_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            // A failed poll, for example one interrupted by a signal, is simply tried again.
            if (::poll(ready, 2, -1) < 0) continue;
            if (ready[1].revents != 0) return;
            if ((ready[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                logging::logger(kTarget)->error("[HotKeys] the X connection was lost; hot keys stop");
                return;
            }
            std::unique_lock lock(watch->mutex);
            // Cleared before posting: cleared afterwards, it could overwrite the mark of a read
            // that had already finished, and the wait below would not end.
            watch->read = false;
            lock.unlock();
            main_thread.post([self, watch = watch] {
                // If Impl is gone the read is skipped, but the flag is still set and the waiter
                // notified.
                if (auto impl = self.lock()) impl->read_events();
                {
                    std::lock_guard done(watch->mutex);
                    watch->read = true;
                }
                watch->changed.notify_all();
            });
            lock.lock();
            // Without this wait, poll would return at once for the same unread bytes and flood the
            // main thread with posts. The stop flag ends it even if the posted read does not run.
            watch->changed.wait(lock, [&] { return watch->read || watch->stop; });
            if (watch->stop) return;
        }
    }
};

utils::Result<std::unique_ptr<X11HotKeys>> X11HotKeys::open(platform::MainThread& main_thread,
                                                            const std::string& display_name) {
    const char* variable = std::getenv("DISPLAY");
    // An explicit display name takes precedence over DISPLAY; with neither, the name is empty and
    // the error depends on whether a Wayland session is found.
    const std::string name = !display_name.empty() ? display_name : variable != nullptr ? variable : "";
    if (name.empty()) {
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if (wayland != nullptr && *wayland != '\0') {
            return utils::fail("global shortcuts need an X display; this Wayland session has none (DISPLAY is not set)");
        }
        return utils::fail("global shortcuts need an X display (DISPLAY is not set)");
    }
    // Owned from the start, so each early return below cleans up through the destructor.
    auto impl = std::make_shared<Impl>(main_thread);
    impl->display = XOpenDisplay(name.c_str());
    if (impl->display == nullptr) return utils::fail(fmt::format("cannot open the X display \"{}\"", name));
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(impl->display, &opcode, &event, &error, &major, &minor)) {
        return utils::fail(fmt::format("the X display \"{}\" has no XKB extension", name));
    }
    Bool detectable = False;
    // With detectable repeat, a held key sends repeated presses and a single release, so the held
    // flag alone filters repeats.
    XkbSetDetectableAutoRepeat(impl->display, True, &detectable);
    impl->detectable_repeat = detectable;
    if (!detectable) logging::logger(kTarget)->warn("[HotKeys] no detectable auto-repeat; repeats are told by their time");
    impl->root = DefaultRootWindow(impl->display);
    // Has to come before any grab or event, as both rely on the variants. The reader starts last,
    // once the display and the wake-up descriptor it polls exist.
    impl->find_lock_variants();
    impl->stop_fd = ::eventfd(0, EFD_CLOEXEC);
    if (impl->stop_fd < 0) return utils::fail("cannot make the hot-key reader's wake-up");
    // The raw pointer stays valid because the destructor joins this thread. A strong reference
    // here would keep Impl alive, so that destructor would not run.
    impl->reader = utils::spawn_thread("x11-hotkeys", [raw = impl.get(), self = std::weak_ptr<Impl>(impl)] {
        raw->watch_connection(self);
    });
    return std::unique_ptr<X11HotKeys>(new X11HotKeys(std::move(impl)));
}

X11HotKeys::X11HotKeys(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11HotKeys::~X11HotKeys() = default;

utils::Result<void> X11HotKeys::register_hotkey(const platform::Shortcut& shortcut, platform::HotKeyHandler handler) {
    utils::Result<void> result;
    // The lambda captures locals by reference, which works because the call waits for it to
    // finish.
    platform::run_and_wait(impl_->main_thread, [&] {
        result = impl_->grab(shortcut, std::move(handler));
        // XSync may have moved events from the socket into Xlib's own queue, where the reader's
        // poll cannot see them; without this read they would sit there until new data arrived.
        impl_->read_events();  // what the round trip queued
    });
    return result;
}

utils::Result<void> X11HotKeys::unregister_hotkey(const platform::Shortcut& shortcut) {
    platform::run_and_wait(impl_->main_thread, [&] {
        // A shortcut that is not registered is passed over and still counts as success.
        if (const auto found = impl_->registered.find(platform::normalized(shortcut)); found != impl_->registered.end()) {
            impl_->release(found);
            XSync(impl_->display, False);
        }
        impl_->read_events();
    });
    return {};
}

utils::Result<void> X11HotKeys::unregister_all() {
    platform::run_and_wait(impl_->main_thread, [&] {
        while (!impl_->registered.empty()) impl_->release(impl_->registered.begin());
        // A single round trip covers all the ungrabs above.
        XSync(impl_->display, False);
        impl_->read_events();
    });
    return {};
}

}  // namespace shell
