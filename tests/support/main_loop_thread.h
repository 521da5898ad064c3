// A main loop run by a thread of its own for the life of the object, for
// code that hands work to the main thread and waits; header only.
#pragma once

#include <future>
#include <thread>

#include "platform/main_thread.h"

namespace test_support {

class MainLoopThread {
public:
    MainLoopThread() {
        std::promise<platform::PlainMainLoop*> made;
        auto future = made.get_future();
        thread_ = std::thread([&made] {
            platform::PlainMainLoop loop;
            made.set_value(&loop);
            loop.run();
        });
        loop_ = future.get();
        std::promise<std::thread::id> id;
        loop_->post([&id] { id.set_value(std::this_thread::get_id()); });
        id_ = id.get_future().get();
    }
    ~MainLoopThread() {
        loop_->quit();
        thread_.join();
    }
    MainLoopThread(const MainLoopThread&) = delete;
    MainLoopThread& operator=(const MainLoopThread&) = delete;

    platform::MainThread& loop() { return *loop_; }
    std::thread::id id() const { return id_; }

private:
    std::thread thread_;
    platform::PlainMainLoop* loop_ = nullptr;
    std::thread::id id_;
};

}  // namespace test_support
