#pragma once
// The two background threads of start-up: AsyncInit (waits for the main
// page's "app-ready", then pre-initialises audio capture, starts the engine
// and preloads the global model) and IdleChecker (every 60 s, unloads the
// models idle longer than asrIdleTimeoutSeconds). Neither touches the main
// thread; both reach everything through the application handle.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "app/app_handle.h"
#include "utils/channel.h"
#include "utils/result.h"

namespace app {

// "app-ready" arrivals; unbounded, one unit value per event.
using AppReadySender = utils::channel::Sender<std::monostate>;
using AppReadyReceiver = utils::channel::Receiver<std::monostate>;

inline constexpr std::chrono::milliseconds kAppReadyWait{5000};
inline constexpr std::chrono::seconds kIdleCheckPeriod{60};

struct AsyncInitOptions {
    // Creates the audio capture with its voice detector; empty: reported as
    // a failed pre-initialisation.
    std::function<utils::Result<void>(const AppHandle&)> preinit_audio_capture;
    // The engine's start-up; empty: backends::tonvera::init_tonvera_backend.
    std::function<void()> init_engine;
    // Waits at most the duration for one "app-ready"; true when it came.
    // Empty: the receiver given to async_init.
    std::function<bool(std::chrono::milliseconds)> wait_app_ready;
    // For the durations in the log; empty: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> now;
    // False once the program is stopping: the wait for "app-ready" ends and
    // no further step starts. Empty: never stopping.
    std::function<bool()> keep_going;
};

// The AsyncInit body: runs once and returns; drops ready when it ends.
// Checks keep_going in its wait (every 100 ms) and before each step.
// Holds the model-manager lock for the whole preload.
void async_init(const AppHandle& app, AppReadyReceiver ready, AsyncInitOptions options = {});

// One IdleChecker cycle after its sleep: reads the time-out from the
// shared settings, logs the loaded models' idle times and unloads the
// idle ones, sending "asr-models-unloaded" with their ids. Takes the
// settings lock and the model-manager lock one after the other.
void idle_check_cycle(const AppHandle& app);

// The IdleChecker body: sleep(kIdleCheckPeriod), then a cycle, for as long
// as keep_going gives true (empty: forever).
void idle_checker(const AppHandle& app, std::function<void(std::chrono::seconds)> sleep = {},
                  std::function<bool()> keep_going = {});

}  // namespace app
