/*
 * Turns SIGINT and SIGTERM into ordinary calls: both are blocked, a signal fd collects them, and
 * one waiting thread polls that fd together with a wake pipe. block_stop_signals has to run before
 * other threads start, because they inherit its mask. The destructor writes to the pipe to end the
 * wait, and joins the thread before it closes the descriptors.
 */
#include "stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils/thread.h"

namespace program {

namespace {

sigset_t stop_signal_set() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

}  // namespace

void block_stop_signals() {
    const sigset_t signals = stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

std::string_view stop_signal_name(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

StopSignals::StopSignals(std::function<void(int signal)> stop) : stop_(std::move(stop)) {
    const sigset_t signals = stop_signal_set();
    signals_ = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (signals_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        // Without the fd the signals keep their default action: the
        // program still ends on them, only not cleanly.
        std::fprintf(stderr, "tiloma: stop signals cannot be read (%s); they end the program at once\n",
                     std::strerror(errno));
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        return;
    }
    waiter_ = utils::spawn_thread("stop-signals", [this] { wait(); });
}

StopSignals::~StopSignals() {
    if (waiter_.joinable()) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t written = ::write(wake_[1], &byte, 1);
        waiter_.join();
    }
    for (int fd : {signals_, wake_[0], wake_[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

void StopSignals::wait() {
    bool stopping = false;
    for (;;) {
        pollfd ready[2] = {{signals_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The pipe is looked at first, so a destructor at work wins over a signal that is pending
        // at the same moment.
        if (ready[1].revents != 0) return;
        signalfd_siginfo taken{};
        if (::read(signals_, &taken, sizeof taken) != static_cast<ssize_t>(sizeof taken)) continue;
        const int signal = static_cast<int>(taken.ssi_signo);
        if (stopping) {
            std::fputs("tiloma: stopped again, exiting at once\n", stderr);
            // _Exit runs no destructors and no atexit handlers, so a stop that hangs cannot hold
            // this up. SIGINT (2) gives status 130, SIGTERM (15) gives 143.
            std::_Exit(128 + signal);
        }
        stopping = true;
        stop_(signal);
    }
}

}  // namespace program
