#include "shell/x_connection.h"

#include <X11/Xutil.h>
#include <poll.h>

#include <atomic>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace shell::x11 {

namespace {

// Xlib's error handler is one for the process: errors of our connections
// are kept per connection, every other display's go to the handler that
// was there before (GDK's, on the desktop).
struct ErrorRouting {
    std::mutex mutex;
    std::map<Display*, int> first_error;
    XErrorHandler previous = nullptr;
    bool installed = false;
};

ErrorRouting& routing() {
    static ErrorRouting instance;
    return instance;
}

int on_error(Display* display, XErrorEvent* error) {
    auto& r = routing();
    XErrorHandler previous = nullptr;
    {
        std::lock_guard lock(r.mutex);
        if (auto ours = r.first_error.find(display); ours != r.first_error.end()) {
            if (ours->second == 0) ours->second = error->error_code;
            return 0;
        }
        previous = r.previous;
    }
    return previous != nullptr ? previous(display, error) : 0;
}

}  // namespace

utils::Result<std::unique_ptr<Connection>> Connection::open(const std::string& display_name) {
    Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (display == nullptr) {
        const char* name = display_name.empty() ? XDisplayName(nullptr) : display_name.c_str();
        return utils::fail(fmt::format("cannot open display \"{}\"", name != nullptr ? name : ""));
    }
    auto& r = routing();
    {
        std::lock_guard lock(r.mutex);
        r.first_error[display] = 0;
        if (!r.installed) {
            r.previous = XSetErrorHandler(on_error);
            r.installed = true;
        }
    }
    return std::unique_ptr<Connection>(new Connection(display));
}

Connection::Connection(Display* display) : display_(display) {}

Connection::~Connection() {
    XCloseDisplay(display_);
    auto& r = routing();
    std::lock_guard lock(r.mutex);
    r.first_error.erase(display_);
}

std::string Connection::atom_name(Atom atom) const {
    if (atom == None) return {};
    char* name = XGetAtomName(display_, atom);
    if (name == nullptr) return {};
    std::string out(name);
    XFree(name);
    return out;
}

int Connection::sync_errors() {
    XSync(display_, False);
    auto& r = routing();
    std::lock_guard lock(r.mutex);
    return std::exchange(r.first_error[display_], 0);
}

bool Connection::wait_for(XEvent& event, const std::function<bool(const XEvent&)>& matches,
                          std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    struct Filter {
        const std::function<bool(const XEvent&)>* matches;
    } filter{&matches};
    const auto predicate = [](Display*, XEvent* candidate, XPointer arg) -> Bool {
        return (*reinterpret_cast<Filter*>(arg)->matches)(*candidate) ? True : False;
    };
    XFlush(display_);
    for (;;) {
        if (XCheckIfEvent(display_, &event, predicate, reinterpret_cast<XPointer>(&filter))) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{ConnectionNumber(display_), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 50))) > 0) {
            XEventsQueued(display_, QueuedAfterReading);
        }
    }
}

}  // namespace shell::x11
