#pragma once
// SIGINT and SIGTERM, the signals that stop the program: blocked in the
// main thread before any other thread starts, so that every thread
// inherits the mask and none takes the default action, and read in one
// place, from a signal fd.

#include <functional>
#include <string_view>
#include <thread>

namespace program {

// Blocks both in the calling thread: the program's first act, before the
// libraries' initialisers. A signal sent before StopSignals reads them
// waits, pending.
void block_stop_signals();

// "SIGINT", "SIGTERM".
std::string_view stop_signal_name(int signal);

// Reads the stop signals on a thread of its own: the first calls stop
// (on that thread; it must only ask the run to end), a second one ends the
// process at once with 128 + the signal's number.
class StopSignals {
public:
    explicit StopSignals(std::function<void(int signal)> stop);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    void wait();

    std::function<void(int)> stop_;
    int signals_ = -1;  // the signal fd
    int wake_[2] = {-1, -1};
    std::thread waiter_;
};

}  // namespace program
