#include "platform/task_pool.h"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

namespace platform {

TaskPool::TaskPool(std::chrono::milliseconds idle_time) : idle_time_(idle_time) {}

TaskPool::~TaskPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Workers leave once the queue is empty; a task may still spawn another
    // meanwhile, so the list is taken one worker at a time.
    while (true) {
        std::thread thread;
        {
            std::lock_guard lock(mutex_);
            if (workers_.empty()) break;
            thread = std::move(workers_.front().thread);
        }
        if (thread.joinable()) thread.join();
        std::lock_guard lock(mutex_);
        workers_.pop_front();
    }
}

void TaskPool::spawn(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // Every queued task needs a worker of its own to start at once.
    if (idle_ >= tasks_.size()) {
        wake_.notify_one();
        return;
    }
    if (!stopping_) reap_finished();  // while stopping, the destructor owns the list
    Worker& worker = workers_.emplace_back();
    worker.thread = std::thread([this, self = &worker] { work(self); });
}

std::size_t TaskPool::worker_count() const {
    std::lock_guard lock(mutex_);
    std::size_t alive = 0;
    for (const Worker& worker : workers_) alive += worker.finished ? 0 : 1;
    return alive;
}

void TaskPool::reap_finished() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->finished) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void TaskPool::work(Worker* self) {
    std::unique_lock lock(mutex_);
    while (true) {
        if (tasks_.empty()) {
            if (stopping_) break;
            ++idle_;
            const bool woken = wake_.wait_for(lock, idle_time_, [&] { return stopping_ || !tasks_.empty(); });
            --idle_;
            if (!woken) break;
            continue;
        }
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        try {
            task();
        } catch (const std::exception& error) {
            spdlog::error("[TaskPool] task failed: {}", error.what());
        } catch (...) {
            spdlog::error("[TaskPool] task failed");
        }
        task = nullptr;
        lock.lock();
    }
    self->finished = true;
}

}  // namespace platform
