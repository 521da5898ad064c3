// A window of the test process itself on the test display, stating this
// process as its own (_NET_WM_PID) and asking the window manager for the
// focus. Kept apart from the tests: Xlib's macros clash with gtest's names.
#pragma once

#include <memory>
#include <string>

namespace test_support {

class OwnWindow {
public:
    explicit OwnWindow(const std::string& display);
    ~OwnWindow();
    OwnWindow(const OwnWindow&) = delete;
    OwnWindow& operator=(const OwnWindow&) = delete;

    bool ok() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace test_support
