// Key press to the "shortcut-triggered" emit of an idle press, on the X11
// hot keys under a display of its own (Xvfb): a second connection presses
// the combination through XTest, the event sink notes when the event is
// sent. A timing driver: --runs R (default 5) runs of --presses N (200).
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "commands/shortcuts.h"
#include "platform/main_thread.h"
#include "shell/x11_hotkeys.h"
#include "support/display_session.h"
#include "timing.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

// Notes the time of each "shortcut-triggered".
class TimedSink : public events::EventSink {
public:
    // The time and the count change under one lock, so a waiter that sees the new count also reads
    // the time that belongs to it. Events of other names return early and leave both untouched.
    utils::Result<void> emit(std::string_view name, const json::Value&) override {
        if (name != "shortcut-triggered") return {};
        {
            std::lock_guard lock(mutex_);
            sent_at_ = bench::now_s();
            ++count_;
        }
        // Notified after the inner block has released the mutex, so the woken waiter does not at
        // once block on it.
        changed_.notify_all();
        return {};
    }
    // The target is ignored: an event sent to one receiver counts the same as a broadcast.
    utils::Result<void> emit_to(std::string_view, std::string_view name, const json::Value& payload) override {
        return emit(name, payload);
    }
    // The time of the count-th event, waiting for it.
    double wait_for(int count) {
        // Returns the time of the latest event, which is the count-th one only while the caller
        // keeps a single press outstanding, as the driver below does. The predicate also covers an
        // event that came before the wait began.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return count_ >= count; });
        return sent_at_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    double sent_at_ = 0;
    int count_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    int runs = 5, presses = 200;
    // Options are read as name and value pairs, so i lands on names only: "--runs 3 --presses 50"
    // is read at i = 1 and i = 3. A last name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--presses") == 0) presses = std::atoi(argv[i + 1]);
    }
    test_support::DisplaySession session;
    if (!session.started()) {
        std::fprintf(stderr, "no display: %s\n", session.error().c_str());
        return 1;
    }
    platform::PlainMainLoop main_loop;
    auto opened = shell::X11HotKeys::open(main_loop, session.display());
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().c_str());
        return 1;
    }
    auto state = std::make_shared<app::AppState>();
    TimedSink events;
    shortcuts::ThreadTapTimer timer;
    shortcuts::HotKeys keys{**opened, timer};
    const commands::shortcuts::ShortcutDeps deps{&keys, state, events};
    if (auto registered = commands::shortcuts::register_shortcut(deps, "ctrl+shift+F9", "bench"); !registered) {
        std::fprintf(stderr, "%s\n", registered.error().c_str());
        return 1;
    }

    std::vector<bench::Stats> results;
    // The presses come from a thread of their own because main_loop.run() holds the main thread
    // until the driver calls quit().
    std::thread driver([&] {
        Display* display = XOpenDisplay(session.display().c_str());
        const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
        const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
        const KeyCode f9 = XKeysymToKeycode(display, XK_F9);
        // Both modifiers stay down for all runs, so each F9 press alone completes the combination.
        XTestFakeKeyEvent(display, control, True, 0);
        XTestFakeKeyEvent(display, shift, True, 0);
        // Waits until the server has handled the modifier presses, so they are in effect before
        // the first timed F9.
        XSync(display, False);
        // Counts on across runs, since the sink never resets its count: with 200 presses, the
        // second run starts by waiting for event 201.
        int sent = 0;
        for (int run = 0; run < runs; ++run) {
            std::vector<double> latencies;
            for (int i = 0; i < presses; ++i) {
                const double pressed_at = bench::now_s();
                XTestFakeKeyEvent(display, f9, True, 0);
                // Sends the buffered request without waiting for an answer; XSync here would add a
                // round trip to the measured time.
                XFlush(display);
                latencies.push_back((events.wait_for(++sent) - pressed_at) * 1e3);
                // The release lies outside the timed span, and the key has to be up before the
                // next press can count as a new one.
                XTestFakeKeyEvent(display, f9, False, 0);
                XSync(display, False);
            }
            results.push_back(bench::stats(latencies));
        }
        XTestFakeKeyEvent(display, shift, False, 0);
        XTestFakeKeyEvent(display, control, False, 0);
        XCloseDisplay(display);
        main_loop.quit();
    });
    main_loop.run();
    // After the join the driver no longer writes to results, so the loop below reads it without a
    // lock.
    driver.join();
    // On stderr: the handlers' log lines fill standard output.
    std::fprintf(stderr, "press to shortcut-triggered, idle, %d presses per run (ms)\n", presses);
    for (std::size_t run = 0; run < results.size(); ++run) {
        std::fprintf(stderr, "run %zu: min %.3f  median %.3f\n", run + 1, results[run].min, results[run].median);
    }
    return 0;
}
