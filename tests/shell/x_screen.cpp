/*
 * Paints and reads the root window and sets the compositing selection over one X connection. Call
 * ok() first: the constructor keeps a null display when the connection fails, and the painting,
 * reading and claiming methods use it without a check.
 */
#include "x_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>

#include <fmt/format.h>

namespace test_support {

struct XScreen::State {
    Display* display = nullptr;
    Window selection_window = 0;  // owns _NET_WM_CM_S0 while claimed
};

bool near(const Rgb& a, const Rgb& b, int tolerance) {
    return std::abs(a.red - b.red) <= tolerance && std::abs(a.green - b.green) <= tolerance &&
           std::abs(a.blue - b.blue) <= tolerance;
}

std::string describe(const std::optional<Rgb>& colour) {
    if (!colour) return "(unreadable)";
    return fmt::format("rgb({}, {}, {})", colour->red, colour->green, colour->blue);
}

XScreen::XScreen(const std::string& display) : state_(std::make_unique<State>()) {
    state_->display = XOpenDisplay(display.c_str());
}

XScreen::~XScreen() {
    if (state_->display == nullptr) return;
    if (state_->selection_window != 0) XDestroyWindow(state_->display, state_->selection_window);
    XCloseDisplay(state_->display);
}

// The depth matters because paint_root packs eight bits for each channel into one pixel value.
bool XScreen::ok() const { return state_->display != nullptr && DefaultDepth(state_->display, DefaultScreen(state_->display)) >= 24; }

void XScreen::paint_root(Rgb colour) {
    Display* d = state_->display;
    const Window root = DefaultRootWindow(d);
    // Red goes to the high byte: rgb(255, 128, 0) becomes 0xff8000.
    const unsigned long value = (static_cast<unsigned long>(colour.red) << 16) |
                                (static_cast<unsigned long>(colour.green) << 8) | static_cast<unsigned long>(colour.blue);
    XSetWindowBackground(d, root, value);
    // A new background does not repaint what is already shown; clearing the window does.
    XClearWindow(d, root);
    XSync(d, False);
}

std::optional<Rgb> XScreen::pixel(int x, int y) {
    Display* d = state_->display;
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    const unsigned long value = XGetPixel(image, 0, 0);
    // Moves a channel down by the zero bits below its mask: with mask 0xff00, the value 0x123456
    // gives 0x34, which is 52. An empty mask returns early, as the loop would find no set bit to
    // stop at.
    const auto channel = [&](unsigned long mask) {
        if (mask == 0) return 0;
        int shift = 0;
        while (((mask >> shift) & 1) == 0) ++shift;
        return static_cast<int>((value & mask) >> shift);
    };
    const Rgb colour{channel(image->red_mask), channel(image->green_mask), channel(image->blue_mask)};
    XDestroyImage(image);
    return colour;
}

void XScreen::claim_compositing(bool claimed) {
    Display* d = state_->display;
    const Atom selection = XInternAtom(d, "_NET_WM_CM_S0", False);
    if (claimed) {
        // Made at the first claim and kept after a release, so a later claim uses the same window
        // again.
        if (state_->selection_window == 0) {
            state_->selection_window = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
        }
        XSetSelectionOwner(d, selection, state_->selection_window, CurrentTime);
    } else {
        XSetSelectionOwner(d, selection, None, CurrentTime);
    }
    XSync(d, False);
}

}  // namespace test_support
