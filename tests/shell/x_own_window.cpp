/*
 * Creates and maps a small window over its own X connection, then asks for it to be made active.
 * The constructor does this in order and does not wait for the focus to arrive, so ok() tells only
 * that the connection and the window exist.
 */
#include "x_own_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

namespace test_support {

struct OwnWindow::State {
    Display* display = nullptr;
    Window window = 0;
};

OwnWindow::OwnWindow(const std::string& display) : state_(std::make_unique<State>()) {
    state_->display = XOpenDisplay(display.c_str());
    if (state_->display == nullptr) return;
    Display* d = state_->display;
    state_->window = XCreateSimpleWindow(d, DefaultRootWindow(d), 50, 50, 200, 60, 1, 0, 0xffffff);
    char name[] = "own";
    XClassHint hint{name, name};
    XSetClassHint(d, state_->window, &hint);
    // Xlib reads format 32 property data as an array of long, even where long has 64 bits, so the
    // pid is widened first.
    const long pid = static_cast<long>(getpid());
    XChangeProperty(d, state_->window, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapWindow(d, state_->window);
    XSync(d, False);
    // Mapped first: the window manager only activates a managed window.
    for (int i = 0; i < 100; ++i) {
        // Looks up to 100 times, 20 ms apart, so about two seconds; if the window is still not
        // viewable, the request is sent anyway.
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(d, state_->window, &attributes) != 0 && attributes.map_state == IsViewable) break;
        usleep(20'000);
    }
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = state_->window;
    message.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    message.xclient.format = 32;
    message.xclient.data.l[0] = 1;
    message.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
    XSync(d, False);
}

OwnWindow::~OwnWindow() {
    if (state_->display == nullptr) return;
    if (state_->window != 0) XDestroyWindow(state_->display, state_->window);
    XCloseDisplay(state_->display);
}

bool OwnWindow::ok() const { return state_->display != nullptr && state_->window != 0; }

}  // namespace test_support
