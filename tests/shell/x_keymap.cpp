#include "x_keymap.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <vector>

namespace test_support {

struct KeymapWithoutV::State {
    Display* display = nullptr;
    int min_code = 0;
    int max_code = 0;
    int per_code = 0;
    std::vector<KeySym> saved;  // the whole map as it was
};

namespace {

std::vector<KeySym> keyboard_map(Display* display, int min_code, int max_code, int& per_code) {
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    if (map == nullptr) return {};
    std::vector<KeySym> out(map, map + (max_code - min_code + 1) * per_code);
    XFree(map);
    return out;
}

}  // namespace

KeymapWithoutV::KeymapWithoutV(const std::string& display) : state_(std::make_unique<State>()) {
    state_->display = XOpenDisplay(display.c_str());
    if (state_->display == nullptr) return;
    XDisplayKeycodes(state_->display, &state_->min_code, &state_->max_code);
    state_->saved = keyboard_map(state_->display, state_->min_code, state_->max_code, state_->per_code);
    std::vector<KeySym> without = state_->saved;
    for (auto& keysym : without) {
        if (keysym == XK_v || keysym == XK_V) keysym = NoSymbol;
    }
    XChangeKeyboardMapping(state_->display, state_->min_code, state_->per_code, without.data(),
                           state_->max_code - state_->min_code + 1);
    XSync(state_->display, False);
}

KeymapWithoutV::~KeymapWithoutV() {
    if (state_->display == nullptr) return;
    if (!state_->saved.empty()) {
        XChangeKeyboardMapping(state_->display, state_->min_code, state_->per_code, state_->saved.data(),
                               state_->max_code - state_->min_code + 1);
    }
    XCloseDisplay(state_->display);
}

bool KeymapWithoutV::ok() const { return state_->display != nullptr && !state_->saved.empty(); }

int KeymapWithoutV::keycodes_with_v() const {
    int per_code = 0;
    const auto map = keyboard_map(state_->display, state_->min_code, state_->max_code, per_code);
    int count = 0;
    for (int code = 0; code <= state_->max_code - state_->min_code; ++code) {
        bool has = false;
        for (int i = 0; i < per_code; ++i) has = has || map[code * per_code + i] == XK_v || map[code * per_code + i] == XK_V;
        count += has ? 1 : 0;
    }
    return count;
}

}  // namespace test_support
