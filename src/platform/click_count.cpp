/*
 * Measures each press against the one just before it, not the first of its run, so a run may
 * drift.
 */
#include "platform/click_count.h"

#include <cmath>

namespace platform {

int ClickCounter::press(double x, double y, Clock::time_point at) {
    // Both limits are inclusive: 400 ms and 5 pixels still continue a run under the default rules.
    const bool continues = count_ > 0 && at - at_ <= rules_.time && std::abs(x - x_) <= rules_.distance &&
                           std::abs(y - y_) <= rules_.distance;
    count_ = continues ? count_ + 1 : 1;
    x_ = x;
    y_ = y;
    at_ = at;
    return count_;
}

}  // namespace platform
