#pragma once
// The main thread of the desktop run: posted tasks run on the GLib main
// loop of the default context, one at a time in the order posted.

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/main_thread.h"

namespace shell {

class GlibMainThread : public platform::MainThread {
public:
    // Made on the thread that will run the GLib main loop.
    GlibMainThread();
    ~GlibMainThread() override;
    GlibMainThread(const GlibMainThread&) = delete;
    GlibMainThread& operator=(const GlibMainThread&) = delete;

    void post(std::function<void()> task) override;
    bool is_main_thread() const override;

private:
    static int drain(void* self);

    const std::thread::id owner_;
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    unsigned source_ = 0;  // the pending idle source; 0 when none
};

}  // namespace shell
