#pragma once
// The main thread: where the shell's windows live and the synchronous
// commands run. Work from other threads reaches it as posted tasks, run one
// at a time in the order posted.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace platform {

class MainThread {
public:
    virtual ~MainThread() = default;

    // Queues task behind every task posted before it. Any thread.
    virtual void post(std::function<void()> task) = 0;

    // Whether the calling thread is the main thread.
    virtual bool is_main_thread() const = 0;
};

// Runs task on the main thread and returns once it has run: at once when
// called there, otherwise posted and waited for.
void run_and_wait(MainThread& main_thread, const std::function<void()>& task);

// The main thread of a run without a desktop shell: the thread that made
// the loop takes the posted tasks in order while it runs the loop.
class PlainMainLoop : public MainThread {
public:
    PlainMainLoop();

    void post(std::function<void()> task) override;
    bool is_main_thread() const override;

    // Runs posted tasks until quit() (main thread only). A quit() before
    // run() makes run() return at once; either way the flag is then reset.
    void run();
    void quit();

    // Runs the tasks queued at the time of the call and gives their number
    // (main thread only; a call from another thread runs nothing).
    std::size_t run_pending();

private:
    const std::thread::id owner_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool quit_ = false;
};

}  // namespace platform
