/*
 * Carries work from other threads to the one that made the loop. Posting and quitting change the
 * queue and the quit flag under one mutex and then wake the loop, which takes tasks out under that
 * mutex but runs them with it released, so a task may itself post or quit.
 */
#include "platform/main_thread.h"

#include <utility>

namespace platform {

void run_and_wait(MainThread& main_thread, const std::function<void()>& task) {
    if (main_thread.is_main_thread()) {
        task();
        return;
    }
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    main_thread.post([&] {
        task();
        // Notifying while the lock is held keeps the waiter from returning and destroying these
        // locals before notify_one is done.
        std::lock_guard lock(mutex);
        done = true;
        done_signal.notify_one();
    });
    std::unique_lock lock(mutex);
    done_signal.wait(lock, [&] { return done; });
}

PlainMainLoop::PlainMainLoop() : owner_(std::this_thread::get_id()) {}

void PlainMainLoop::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

bool PlainMainLoop::is_main_thread() const { return std::this_thread::get_id() == owner_; }

void PlainMainLoop::run() {
    if (!is_main_thread()) return;
    while (true) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
            // Quit goes before queued tasks; those left stay queued for a later run() or
            // run_pending().
            if (quit_) {
                quit_ = false;
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

void PlainMainLoop::quit() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    wake_.notify_one();
}

std::size_t PlainMainLoop::run_pending() {
    if (!is_main_thread()) return 0;
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex_);
        // Tasks posted by this batch land in the emptied queue and wait for the next call.
        batch.swap(tasks_);
    }
    for (auto& task : batch) task();
    return batch.size();
}

}  // namespace platform
