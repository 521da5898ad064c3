#pragma once
// The asynchronous runtime of the commands: every task starts at once on a
// worker of its own or an idle one, so a task that blocks for minutes (a
// download, a stop waiting for recognition) never holds up another. Workers
// are added when all are busy and leave after idling for a while.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace platform {

class TaskPool {
public:
    explicit TaskPool(std::chrono::milliseconds idle_time = std::chrono::seconds(30));
    // Runs the tasks still queued, then waits for every worker.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Starts task without waiting for it. Any thread. An exception that
    // leaves the task is logged and dropped.
    void spawn(std::function<void()> task);

    // Workers alive now, busy or idle.
    std::size_t worker_count() const;

private:
    struct Worker {
        std::thread thread;
        bool finished = false;
    };

    void work(Worker* self);
    void reap_finished();  // mutex_ held

    const std::chrono::milliseconds idle_time_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::list<Worker> workers_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace platform
