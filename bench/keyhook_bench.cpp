// Key press to key event: a key pressed through XTest on an Xvfb of the
// bench's own, timed until the key-hook plugin has emitted its payload.
// A timing driver: --runs R (default 7) of --keys N presses (default 200),
// min and median per run, in microseconds.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugins/keyhook/keyhook.h"
#include "timing.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

extern char** environ;

namespace {

// Counts key events and wakes a waiter on each.
class CountingSink : public events::EventSink {
public:
    // Every event wakes the waiters, whatever its name; their predicates decide whether it was the
    // one they wait for.
    utils::Result<void> emit(std::string_view name, const json::Value&) override {
        {
            std::lock_guard lock(mutex_);
            if (name == keyhook::kKeyEvent) ++keys_;
            if (name == keyhook::kListenStarted) started_ = true;
            if (name == keyhook::kListenFailed) failed_ = true;
        }
        changed_.notify_all();
        return {};
    }
    utils::Result<void> emit_to(std::string_view, std::string_view name, const json::Value& payload) override {
        return emit(name, payload);
    }

    // Waits until `count` key events in all have come; false after 5 s.
    bool wait_keys(long count) {
        // The count is a running total since the sink was made, not a number of new events, so
        // callers pass an ever larger value.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return keys_ >= count; });
    }
    bool wait_started() {
        std::unique_lock lock(mutex_);
        // A reported failure ends the wait early. The result is then false, as it is when neither
        // event comes within 10 s.
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return started_ || failed_; });
        return started_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    long keys_ = 0;
    bool started_ = false;
    bool failed_ = false;
};

// Xvfb on a free display of its own, made this process's display.
pid_t start_xvfb() {
    // Xvfb picks the display number itself and writes it, with a newline, to the descriptor given
    // by -displayfd; this pipe carries it back. The child inherits the write end because pipe()
    // does not mark it close-on-exec.
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const std::string fd = std::to_string(ready[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ);
    ::close(ready[1]);
    std::string number;
    // With the parent's write end closed above, read returns 0 if Xvfb exits without writing,
    // instead of blocking for good. "99" and a newline give number "99" and DISPLAY ":99".
    for (char c = 0; spawned == 0 && ::read(ready[0], &c, 1) == 1 && c != '\n';) number += c;
    ::close(ready[0]);
    // Covers both a failed spawn, where the loop never reads, and a server that ended before
    // naming a display.
    if (number.empty()) return -1;
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    return pid;
}

// The first match wins and the fallback stands when the name is absent. The last argument is never
// taken as a name, as no value follows it.
int option(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = option(argc, argv, "--runs", 7);
    const int keys = option(argc, argv, "--keys", 200);
    const pid_t xvfb = start_xvfb();
    if (xvfb < 0) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    // A null name means the display in DISPLAY, so start_xvfb must have set it before this call.
    Display* display = XOpenDisplay(nullptr);
    const KeyCode key = XKeysymToKeycode(display, XK_a);
    auto sink = std::make_shared<CountingSink>();
    keyhook::start_listen(app::AppHandle{nullptr, nullptr, nullptr, nullptr, sink});
    // No key is pressed before the hook reports that it listens; an earlier press could go unseen
    // and the counts would no longer match.
    if (!sink->wait_started()) {
        std::fprintf(stderr, "the key-hook did not start\n");
        return 1;
    }
    // Counts presses and releases over all runs, since the sink counts both: 200 keys add 400 to
    // it in each run.
    long seen = 0;
    std::printf("run  presses  min_us  median_us\n");
    for (int run = 0; run < runs; ++run) {
        std::vector<double> latencies;
        for (int i = 0; i < keys; ++i) {
            const double start = bench::now_s();
            XTestFakeKeyEvent(display, key, True, 0);
            XFlush(display);
            if (!sink->wait_keys(++seen)) {
                std::fprintf(stderr, "a press was not reported\n");
                return 1;
            }
            // Taken once this thread has woken, so the figure includes the hand-over from the sink
            // to the waiter.
            latencies.push_back((bench::now_s() - start) * 1e6);
            XTestFakeKeyEvent(display, key, False, 0);
            XFlush(display);
            // The release is waited for but not timed. Otherwise its event could arrive during the
            // next press and be taken for it.
            if (!sink->wait_keys(++seen)) return 1;
        }
        const auto stats = bench::stats(latencies);
        std::printf("%3d  %7d  %6.0f  %9.0f\n", run + 1, keys, stats.min, stats.median);
    }
    XCloseDisplay(display);
    // Stopping is waited for by polling, so the X server is still running while the listener shuts
    // down.
    keyhook::stop_listen();
    while (keyhook::is_listening()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(xvfb, SIGTERM);
    ::waitpid(xvfb, nullptr, 0);
    return 0;
}
