// A text field for the tests, in plain Xlib: a window with the given
// WM_CLASS that pastes CLIPBOARD (as UTF8_STRING, in pieces when the owner
// sends INCR) on Ctrl+V, or only on Ctrl+Shift+V when started with
// "ctrl-shift-v" as a terminal would.
//   x11_text_field CLASS ctrl-v|ctrl-shift-v
// On its output: "ready" once it is the active window, then for each paste
// "paste N", a line feed, the N bytes and a line feed. It ends when its
// input closes. Its window states its process (_NET_WM_PID).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

Display* display = nullptr;
Window window = 0;
Atom clipboard, utf8, incr, property, active_atom;
// True from INCR's announcement until its empty last piece. While it is false, new values of the
// property are left to SelectionNotify.
bool incremental = false;
// Gathers the bytes of the paste under way, over several pieces for INCR. emit_paste empties it,
// so the next paste starts from nothing.
std::string pasted;
bool announced = false;

// The count goes first because the text may itself hold line feeds or zero bytes, which fwrite
// passes through. The flush lets a reader on a pipe see the paste at once.
void emit_paste() {
    std::printf("paste %zu\n", pasted.size());
    std::fwrite(pasted.data(), 1, pasted.size(), stdout);
    std::printf("\n");
    std::fflush(stdout);
    pasted.clear();
}

// Reads and deletes the property; false when it is INCR's announcement.
bool take(std::string& out, Atom& type) {
    // Counted in 32-bit units whatever the item format: a full read of 4194304 items of format 8
    // moves it on by 4194304 * 8 / 32 = 1048576, the length asked for.
    long offset = 0;
    for (;;) {
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, property, offset, 1L << 20, False, AnyPropertyType, &type, &format,
                               &items, &after, &data) != Success) {
            return true;
        }
        if (data != nullptr) {
            // INCR's value is a size hint, not text, so it must stay out of the paste.
            if (type != incr) out.append(reinterpret_cast<char*>(data), items * (format / 8));
            XFree(data);
        }
        offset += static_cast<long>(items * format / 32);
        if (after == 0 || items == 0) break;
    }
    // The deletion is also a signal: in an INCR transfer the owner waits for it before writing the
    // next piece.
    XDeleteProperty(display, window, property);
    XFlush(display);
    return type != incr;
}

// Compares our window with the one the window manager names on the root window. It runs on each
// root property change until it matches once.
void check_active() {
    if (announced) return;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), active_atom, 0, 1, False, XA_WINDOW, &type, &format,
                           &items, &after, &data) == Success &&
        data != nullptr) {
        // Xlib hands over format 32 items as longs, even where a long has 64 bits.
        if (items == 1 && static_cast<Window>(*reinterpret_cast<long*>(data)) == window) {
            std::printf("ready\n");
            std::fflush(stdout);
            announced = true;
        }
        XFree(data);
    }
}

// Needs a mapped window: XSetInputFocus on one that is not viewable is a BadMatch error. The
// message to the root asks the window manager for the active state that check_active looks for.
void activate() {
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = window;
    message.xclient.message_type = active_atom;
    message.xclient.format = 32;
    // 1 says that the request comes from an application, not from a pager.
    message.xclient.data.l[0] = 1;
    message.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
    XFlush(display);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CLASS ctrl-v|ctrl-shift-v\n", argv[0]);
        return 2;
    }
    const bool needs_shift = std::strcmp(argv[2], "ctrl-shift-v") == 0;
    display = XOpenDisplay(nullptr);
    if (display == nullptr) return 1;
    clipboard = XInternAtom(display, "CLIPBOARD", False);
    utf8 = XInternAtom(display, "UTF8_STRING", False);
    incr = XInternAtom(display, "INCR", False);
    property = XInternAtom(display, "TEXT_FIELD_PASTE", False);
    active_atom = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 100, 100, 300, 80, 1, 0, 0xffffff);
    XClassHint hint{argv[1], argv[1]};
    XSetClassHint(display, window, &hint);
    XStoreName(display, window, "text field");
    // A long, because Xlib reads format 32 property data as an array of longs.
    const long pid = static_cast<long>(getpid());
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    // Selected before the window is mapped, so that the MapNotify that starts activate cannot be
    // missed.
    XSelectInput(display, window, KeyPressMask | StructureNotifyMask | PropertyChangeMask | FocusChangeMask);
    // Brings the root's PropertyNotify events, by which a change of the active window is noticed.
    XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask);
    XMapWindow(display, window);
    XFlush(display);

    for (;;) {
        // Emptied before each poll: Xlib may already have read events into its own queue, and the
        // socket would not wake poll for those.
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            switch (event.type) {
            case MapNotify:
                activate();
                check_active();
                break;
            case PropertyNotify:
                if (event.xproperty.window != window) {
                    check_active();
                } else if (incremental && event.xproperty.atom == property && event.xproperty.state == PropertyNewValue) {
                    Atom type = None;
                    const std::size_t before = pasted.size();
                    take(pasted, type);
                    // A piece of no bytes is INCR's end mark.
                    if (pasted.size() == before) {
                        incremental = false;
                        emit_paste();
                    }
                }
                break;
            case MappingNotify:
                XRefreshKeyboardMapping(&event.xmapping);
                break;
            case KeyPress: {
                // Index 0 gives the key without its modifiers, so Shift is judged from the event's
                // state alone.
                const KeySym key = XLookupKeysym(&event.xkey, 0);
                const bool control = (event.xkey.state & ControlMask) != 0;
                const bool shift = (event.xkey.state & ShiftMask) != 0;
                if ((key == XK_v || key == XK_V) && control && shift == needs_shift) {
                    XConvertSelection(display, clipboard, utf8, property, window, event.xkey.time);
                    XFlush(display);
                }
                break;
            }
            case SelectionNotify:
                // No owner, or one that cannot give UTF8_STRING, is answered with None.
                if (event.xselection.property == None) {
                    std::printf("refused\n");
                    std::fflush(stdout);
                } else {
                    Atom type = None;
                    if (take(pasted, type)) {
                        emit_paste();
                    } else {
                        // take has already deleted the announcement, which lets the owner start
                        // sending; PropertyNotify gathers the rest.
                        incremental = true;
                    }
                }
                break;
            default:
                break;
            }
        }
        pollfd ready[2] = {{ConnectionNumber(display), POLLIN, 0}, {0, POLLIN, 0}};
        ::poll(ready, 2, 200);
        if ((ready[1].revents & (POLLIN | POLLHUP)) != 0) {
            char byte;
            // What is typed there is ignored, a byte a turn; only the end of the input or an error
            // leaves the loop.
            if (::read(0, &byte, 1) <= 0) break;
        }
    }
    XCloseDisplay(display);
    return 0;
}
