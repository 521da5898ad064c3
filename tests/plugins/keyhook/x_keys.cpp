#include "x_keys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace test_support {

std::string keycode_named(std::string_view xkb_name) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return {};
    std::string found;
    XkbDescPtr keyboard = XkbGetMap(display, 0, XkbUseCoreKbd);
    if (keyboard != nullptr && XkbGetNames(display, XkbKeyNamesMask, keyboard) == Success) {
        for (int code = keyboard->min_key_code; code <= keyboard->max_key_code; ++code) {
            const std::string_view name(keyboard->names->keys[code].name, XkbKeyNameLength);
            if (name.substr(0, name.find('\0')) == xkb_name) found = std::to_string(code);
        }
    }
    if (keyboard != nullptr) XkbFreeKeyboard(keyboard, 0, True);
    XCloseDisplay(display);
    return found;
}

}  // namespace test_support
