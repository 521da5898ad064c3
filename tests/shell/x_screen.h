// What the test display's screen shows, read back from the X server, and
// the marks a desktop sets on it: the root window's colour and the
// compositing manager's selection. Kept apart from the tests: Xlib's macros
// clash with gtest's names.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace test_support {

struct Rgb {
    int red = 0;
    int green = 0;
    int blue = 0;
    bool operator==(const Rgb&) const = default;
};

// Whether two colours differ by at most tolerance in each channel.
bool near(const Rgb& a, const Rgb& b, int tolerance = 8);
std::string describe(const std::optional<Rgb>& colour);

class XScreen {
public:
    explicit XScreen(const std::string& display);
    ~XScreen();
    XScreen(const XScreen&) = delete;
    XScreen& operator=(const XScreen&) = delete;

    bool ok() const;

    // The desktop's colour: the root window's background, painted now.
    void paint_root(Rgb colour);

    // The colour the screen shows at that point (no compositor: what the
    // framebuffer holds).
    std::optional<Rgb> pixel(int x, int y);

    // Owns (or gives up) the compositing manager's selection _NET_WM_CM_S0,
    // as a compositor does when it starts (or ends).
    void claim_compositing(bool claimed);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace test_support
