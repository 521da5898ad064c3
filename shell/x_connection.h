#pragma once
// A connection of our own to the X server, with the errors of its requests
// kept instead of ending the process. Included only by the X layer's
// sources: it brings in Xlib.

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "utils/result.h"

namespace shell::x11 {

class Connection {
public:
    // display_name empty: $DISPLAY. Fails with "cannot open display …".
    static utils::Result<std::unique_ptr<Connection>> open(const std::string& display_name);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Display* display() const { return display_; }
    Window root() const { return DefaultRootWindow(display_); }
    Atom atom(const char* name) const { return XInternAtom(display_, name, False); }
    std::string atom_name(Atom atom) const;

    // Sends what is queued, waits for the server, and gives the error code
    // of the first request that failed since the last call (0: none).
    int sync_errors();

    // Waits until an event that matches comes, or the time-out passes.
    bool wait_for(XEvent& event, const std::function<bool(const XEvent&)>& matches, std::chrono::milliseconds timeout);

private:
    explicit Connection(Display* display);
    Display* display_;
};

}  // namespace shell::x11
