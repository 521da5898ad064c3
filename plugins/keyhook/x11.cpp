#include "plugins/keyhook/x11.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "logging/logging.h"
#include "plugins/keyhook/key_table.h"
#include "plugins/keyhook/tap.h"
#include "utils/result.h"

// Last: Xlib's macros (Always, None, …) clash with names above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/record.h>

namespace keyhook::x11 {

namespace {

constexpr std::string_view kTarget = "keyhook::x11";
// How long the server may take to confirm that recording has begun.
constexpr std::chrono::seconds kStartTimeout{5};

// The running tap's wake-up descriptor (an eventfd); -1 when none.
std::mutex wake_mutex;
int WAKE_FD = -1;

// One tap: two connections, as XRecord needs (the data connection carries
// nothing but the recorded events).
struct Tap {
    Display* control = nullptr;
    Display* data = nullptr;
    XRecordContext context = 0;
    bool enabled = false;
    bool recording = false;
    // The server is gone: any further call on the connections would end
    // the process in Xlib's I/O error handler, so they are left as they are.
    bool lost = false;
    std::array<std::uint32_t, 256> codes{};
    KeyDecoder decoder;

    ~Tap() {
        if (lost) return;
        if (enabled) {
            XRecordDisableContext(control, context);
            XSync(control, False);
        }
        if (context != 0) XRecordFreeContext(control, context);
        if (data != nullptr) XCloseDisplay(data);
        if (control != nullptr) XCloseDisplay(control);
    }
};

std::string_view xkb_name(const char (&name)[XkbKeyNameLength]) {
    std::size_t length = 0;
    while (length < XkbKeyNameLength && name[length] != '\0') ++length;
    return {name, length};
}

// The keyboard's key names, read on the control connection.
utils::Result<std::array<std::uint32_t, 256>> read_keycodes(Display* display) {
    XkbDescPtr keyboard = XkbGetMap(display, 0, XkbUseCoreKbd);
    if (keyboard == nullptr) return utils::fail("the X server has no XKB keyboard");
    if (XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, keyboard) != Success || keyboard->names == nullptr ||
        keyboard->names->keys == nullptr) {
        XkbFreeKeyboard(keyboard, 0, True);
        return utils::fail("the keyboard's XKB key names cannot be read");
    }
    KeyNames names;
    for (unsigned code = keyboard->min_key_code; code <= keyboard->max_key_code && code < 256; ++code) {
        names.emplace_back(code, xkb_name(keyboard->names->keys[code].name));
    }
    KeyAliases aliases;
    for (int i = 0; i < keyboard->names->num_key_aliases; ++i) {
        const XkbKeyAliasRec& alias = keyboard->names->key_aliases[i];
        aliases.emplace_back(xkb_name(alias.alias), xkb_name(alias.real));
    }
    auto table = keycode_table(names, aliases);
    XkbFreeKeyboard(keyboard, 0, True);
    return table;
}

void on_recorded(XPointer closure, XRecordInterceptData* intercepted) {
    auto& tap = *reinterpret_cast<Tap*>(closure);
    if (intercepted->category == XRecordStartOfData) tap.recording = true;
    if (intercepted->category == XRecordFromServer && intercepted->data_len > 0 && !tap::should_stop()) {
        const auto* wire = reinterpret_cast<const unsigned char*>(intercepted->data);
        const int type = wire[0] & 0x7f;
        if (type == KeyPress || type == KeyRelease) {
            const auto action = type == KeyPress ? KeyAction::press : KeyAction::release;
            if (auto payload = tap.decoder.decode(action, tap.codes[wire[1]])) tap::deliver(*payload);
        }
    }
    XRecordFreeData(intercepted);
}

// Opens both connections and starts recording; the tap is left partly made
// on failure (its destructor releases what there is).
utils::Result<void> open_tap(Tap& tap) {
    tap.control = XOpenDisplay(nullptr);
    if (tap.control == nullptr) return utils::fail("no X display can be opened");
    int major = 0;
    int minor = 0;
    if (XRecordQueryVersion(tap.control, &major, &minor) == 0) return utils::fail("the X server has no RECORD extension");
    auto codes = read_keycodes(tap.control);
    if (!codes) return utils::fail(codes.error());
    tap.codes = *codes;
    tap.data = XOpenDisplay(nullptr);
    if (tap.data == nullptr) return utils::fail("no X display can be opened");

    XRecordRange* range = XRecordAllocRange();
    if (range == nullptr) return utils::fail("out of memory");
    range->device_events.first = KeyPress;
    range->device_events.last = KeyRelease;
    XRecordClientSpec clients = XRecordAllClients;
    tap.context = XRecordCreateContext(tap.control, 0, &clients, 1, &range, 1);
    XFree(range);
    if (tap.context == 0) return utils::fail("the record context cannot be made");
    XSync(tap.control, False);
    if (XRecordEnableContextAsync(tap.data, tap.context, on_recorded, reinterpret_cast<XPointer>(&tap)) == 0) {
        return utils::fail("recording cannot be enabled");
    }
    tap.enabled = true;
    // Key events are seen from the server's confirmation on.
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (!tap.recording) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return utils::fail("the X server did not start recording");
        pollfd ready{ConnectionNumber(tap.data), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return utils::fail("poll failed");
        XRecordProcessReplies(tap.data);
    }
    return {};
}

// Waits for recorded events until woken or the connection breaks.
void run_loop(Tap& tap, int wake) {
    while (true) {
        pollfd ready[2] = {{ConnectionNumber(tap.data), POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (ready[1].revents != 0) return;
        if ((ready[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            logging::logger(kTarget)->error("[Keyhook] the X connection of the tap was lost");
            tap.lost = true;
            return;
        }
        XRecordProcessReplies(tap.data);
    }
}

void tap_thread() {
    const auto log = logging::logger(kTarget);
    auto tap = std::make_unique<Tap>();
    auto opened = open_tap(*tap);
    if (!opened) {
        log->error("Failed to create the keyboard event tap ({}); retrying", opened.error());
        tap = std::make_unique<Tap>();
        opened = open_tap(*tap);
    }
    if (!opened) {
        log->error("Failed to create the keyboard event tap: {}", opened.error());
        tap.reset();
        tap::report_listen_state(false);
        tap::ended();
        return;
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
        log->error("Failed to create the keyhook wake-up descriptor");
        tap.reset();
        tap::report_listen_state(false);
        tap::ended();
        return;
    }
    {
        std::lock_guard lock(wake_mutex);
        WAKE_FD = wake;
    }
    tap::report_listen_state(true);
    // A stop that came before the descriptor was stored found nothing to
    // wake; the flag ends this thread instead.
    if (!tap::should_stop()) run_loop(*tap, wake);
    {
        std::lock_guard lock(wake_mutex);
        WAKE_FD = -1;
        ::close(wake);
    }
    tap.reset();
    tap::ended();
}

}  // namespace

std::array<std::uint32_t, 256> keycode_table(const KeyNames& names, const KeyAliases& aliases) {
    std::array<std::uint32_t, 256> codes;
    codes.fill(kNoMacCode);
    for (const auto& [keycode, name] : names) {
        if (keycode >= codes.size() || name.empty()) continue;
        std::uint32_t code = mac_code_for_xkb_name(name);
        // A keycode set may name a key the table knows by one of its aliases.
        for (const auto& [alias, real] : aliases) {
            if (code != kNoMacCode) break;
            if (real == name) code = mac_code_for_xkb_name(alias);
        }
        codes[keycode] = code;
    }
    return codes;
}

void start_hook_thread() { std::thread(tap_thread).detach(); }

void stop_hook_thread() {
    std::lock_guard lock(wake_mutex);
    if (WAKE_FD < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(WAKE_FD, &one, sizeof one);
}

}  // namespace keyhook::x11
