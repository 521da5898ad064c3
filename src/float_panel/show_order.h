#pragma once
// Orders the float panel's shows against its hides: a show that arrives
// while a hide waits out its pause wins, and that hide then leaves the
// panel alone. Held around emits and window requests, never on the main
// thread.

#include <cstdint>
#include <mutex>

namespace float_panel {

struct ShowOrder {
    std::mutex mutex;
    std::uint64_t shows = 0;  // mutex held: shows that reached the panel
};

}  // namespace float_panel
