/*
 * Sends fake pointer events over an X connection of its own. Clicks and drags are built from move
 * and button, so the display check and the sync sit in those two alone. If the display did not
 * open, every call does nothing.
 */
#include "x_mouse.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <thread>

namespace test_support {

namespace {
Display* as_display(void* display) { return static_cast<Display*>(display); }
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }
}  // namespace

XMouse::XMouse(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}

XMouse::~XMouse() {
    if (display_ != nullptr) XCloseDisplay(as_display(display_));
}

void XMouse::move(int x, int y) {
    if (display_ == nullptr) return;
    XTestFakeMotionEvent(as_display(display_), -1, x, y, CurrentTime);
    XSync(as_display(display_), False);
    pause();
}

void XMouse::button(bool down) {
    if (display_ == nullptr) return;
    XTestFakeButtonEvent(as_display(display_), 1, down ? True : False, CurrentTime);
    XSync(as_display(display_), False);
    pause();
}

void XMouse::click(int x, int y) {
    move(x, y);
    button(true);
    button(false);
}

void XMouse::double_click(int x, int y) {
    click(x, y);
    button(true);
    button(false);
}

void XMouse::drag(int x1, int x2, int y) {
    move(x1, y);
    button(true);
    // From 10 to 17 this moves to 10 and 14, and the move after the loop lands on 17.
    for (int x = x1; x <= x2; x += 4) move(x, y);
    move(x2, y);
    button(false);
}

}  // namespace test_support
