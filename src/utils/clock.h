#pragma once
// Wall-clock times as the stored records keep them.

#include <chrono>
#include <cstdint>

namespace utils {

// Milliseconds since the Unix epoch; 0 for a time before it.
inline std::uint64_t epoch_ms(std::chrono::system_clock::time_point time = std::chrono::system_clock::now()) {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

}  // namespace utils
