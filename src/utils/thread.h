#pragma once
// Starting threads with a name that crash reports can read back.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

// Named threads that run until their owner stops them: their waits end
// early once stopping, and stop_and_join (also the destructor) returns when
// every body has.
class BackgroundThreads {
public:
    BackgroundThreads() = default;
    BackgroundThreads(const BackgroundThreads&) = delete;
    BackgroundThreads& operator=(const BackgroundThreads&) = delete;
    ~BackgroundThreads();

    // Starts body on a thread called name; once stopping, starts nothing.
    void spawn(std::string name, std::function<void()> body);
    // Sleeps for duration, less once stopping; false when stopping.
    bool wait_for(std::chrono::milliseconds duration);
    bool stopping() const;
    void stop_and_join();

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace utils
