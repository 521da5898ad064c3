// The user's mouse on the test display, through XTEST: each step is synced
// and followed by a short pause. Kept apart from the tests: Xlib's macros
// clash with gtest's names.
#pragma once

#include <string>

namespace test_support {

class XMouse {
public:
    explicit XMouse(const std::string& display);
    ~XMouse();
    XMouse(const XMouse&) = delete;
    XMouse& operator=(const XMouse&) = delete;

    void move(int x, int y);
    void button(bool down);
    void click(int x, int y);
    void double_click(int x, int y);
    // Press at x1, move along y in small steps, release at x2.
    void drag(int x1, int x2, int y);

private:
    void* display_;
};

}  // namespace test_support
