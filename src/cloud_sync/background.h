#pragma once
// The cloud loop: 20 s after setup and then 240 s after the end of each
// cycle, it refreshes the account (every eighth cycle, or while no account
// is cached), uploads the correction events and runs one memory sync pass.
// Failures are logged and end only their step.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "app/app_handle.h"

namespace commands::tiloma_cloud {

inline constexpr std::chrono::seconds kFirstCycleDelay{20};
inline constexpr std::chrono::seconds kCyclePause{240};
inline constexpr std::uint64_t kRefreshEvery = 8;  // cycles

struct BackgroundOptions {
    // Starts the loop's body on a thread of its own, with its name.
    std::function<void(std::string, std::function<void()>)> spawn;
    // Waits for the duration; false once the program is stopping, which
    // ends the loop.
    std::function<bool(std::chrono::milliseconds)> wait;
};

// One cycle (the cycle counter before it is raised).
void background_cycle(const app::AppHandle& app, std::uint64_t cycle);

// The loop's body: waits and cycles until options.wait gives false.
void run_background(const app::AppHandle& app, const std::function<bool(std::chrono::milliseconds)>& wait);

// Starts the loop and returns at once; called once, from setup.
void start_background(const app::AppHandle& app, BackgroundOptions options);

}  // namespace commands::tiloma_cloud
