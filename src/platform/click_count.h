#pragma once
// Counting clicks where the desktop reports only presses and releases (X11
// has no click count): a press that follows the one before within the
// double-click time and distance continues its run.

#include <chrono>

namespace platform {

struct ClickRules {
    std::chrono::milliseconds time{400};  // GTK's defaults
    double distance = 5;                  // pixels, either axis
};

class ClickCounter {
public:
    using Clock = std::chrono::steady_clock;

    explicit ClickCounter(ClickRules rules = {}) : rules_(rules) {}

    // The count of a press at (x, y): 1 when it starts a run, else one more
    // than the press before.
    int press(double x, double y, Clock::time_point at);
    // Whether the last press started a run.
    bool run_started() const { return count_ == 1; }
    int count() const { return count_; }

private:
    ClickRules rules_;
    int count_ = 0;
    double x_ = 0;
    double y_ = 0;
    Clock::time_point at_{};
};

}  // namespace platform
