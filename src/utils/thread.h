#pragma once
// Starting threads with a name that crash reports can read back.

#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace utils {

// Longest thread name kept, in bytes; longer names are cut.
inline constexpr std::size_t kMaxThreadName = 63;

// Names the calling thread (also for the system's tools, cut to 15 bytes
// there).
void set_current_thread_name(std::string_view name);

// The calling thread's name: the one it was given, else "main" on the
// process's main thread, else "unknown". Async-signal-safe.
const char* current_thread_name() noexcept;

// Starts a thread that carries name, then runs body.
template <class Body>
std::thread spawn_thread(std::string name, Body&& body) {
    return std::thread([name = std::move(name), body = std::forward<Body>(body)]() mutable {
        set_current_thread_name(name);
        body();
    });
}

}  // namespace utils
