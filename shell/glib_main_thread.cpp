/*
 * Queues tasks under a mutex and runs them from one GLib idle source. post() adds the source when
 * none is pending; drain() empties the queue, then clears source_ under the same lock, so a later
 * post() adds a fresh one.
 */
#include "shell/glib_main_thread.h"

#include <glib.h>

#include <utility>

namespace shell {

GlibMainThread::GlibMainThread() : owner_(std::this_thread::get_id()) {}

GlibMainThread::~GlibMainThread() {
    std::lock_guard lock(mutex_);
    if (source_ != 0) g_source_remove(source_);
}

void GlibMainThread::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // One idle source drains the whole queue, so the order is the posting order.
    if (source_ == 0) source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &GlibMainThread::drain, this, nullptr);
}

bool GlibMainThread::is_main_thread() const { return std::this_thread::get_id() == owner_; }

int GlibMainThread::drain(void* self) {
    auto* loop = static_cast<GlibMainThread*>(self);
    while (true) {
        std::function<void()> task;
        {
            std::lock_guard lock(loop->mutex_);
            if (loop->tasks_.empty()) {
                loop->source_ = 0;
                return G_SOURCE_REMOVE;
            }
            task = std::move(loop->tasks_.front());
            loop->tasks_.pop_front();
        }
        // Runs with the mutex released, so a task may call post() itself; this loop then picks it
        // up.
        task();
    }
}

}  // namespace shell
