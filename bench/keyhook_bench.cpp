// Key press to key event: a key pressed through XTest on a display of the
// bench's own, timed until the key-hook plugin has emitted its payload.
// A timing driver: --runs R (default 7) of --keys N presses (default 200),
// min and median per run, in microseconds.

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/keyhook/keyhook.h"
#include "support/display_session.h"
#include "timing.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

// Counts key events and wakes a waiter on each.
class CountingSink : public events::EventSink {
public:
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
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return keys_ >= count; });
    }
    bool wait_started() {
        std::unique_lock lock(mutex_);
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
    test_support::DisplaySession session;
    if (!session.started()) {
        std::fprintf(stderr, "no display: %s\n", session.error().c_str());
        return 1;
    }
    session.enter();
    auto sink = std::make_shared<CountingSink>();
    keyhook::start_listen(app::AppHandle{nullptr, nullptr, nullptr, nullptr, sink});
    if (!sink->wait_started()) {
        std::fprintf(stderr, "the key-hook did not start\n");
        return 1;
    }
    Display* display = XOpenDisplay(nullptr);
    const KeyCode key = XKeysymToKeycode(display, XK_a);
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
            latencies.push_back((bench::now_s() - start) * 1e6);
            XTestFakeKeyEvent(display, key, False, 0);
            XFlush(display);
            if (!sink->wait_keys(++seen)) return 1;
        }
        const auto stats = bench::stats(latencies);
        std::printf("%3d  %7d  %6.0f  %9.0f\n", run + 1, keys, stats.min, stats.median);
    }
    XCloseDisplay(display);
    keyhook::stop_listen();
    return 0;
}
