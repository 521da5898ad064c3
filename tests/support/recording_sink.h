// An event sink that keeps every event sent to it; header only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/event_sink.h"
#include "json/write.h"

namespace test_support {

struct RecordedEvent {
    std::string name;
    std::string payload;  // compact JSON
    std::string window;   // the target label; empty for every window
};

class RecordingSink : public events::EventSink {
public:
    utils::Result<void> emit(std::string_view name, const json::Value& payload) override {
        return record(name, payload, "");
    }

    utils::Result<void> emit_to(std::string_view window, std::string_view name, const json::Value& payload) override {
        return record(name, payload, window);
    }

    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::vector<RecordedEvent> named(std::string_view name) const {
        std::vector<RecordedEvent> found;
        for (auto& event : events()) {
            if (event.name == name) found.push_back(event);
        }
        return found;
    }

    // Waits (at most timeout) until an event of that name has been sent.
    bool wait_for(std::string_view name, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const auto& event : events_) {
                if (event.name == name) return true;
            }
            return false;
        });
    }

    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

    // Makes every later emit report a failure (the event is still recorded).
    void fail_every_emit() { fail_ = true; }

private:
    utils::Result<void> record(std::string_view name, const json::Value& payload, std::string_view window) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back({std::string(name), json::write_compact(payload), std::string(window)});
        }
        changed_.notify_all();
        if (fail_) return utils::fail("sink refused the event");
        return {};
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordedEvent> events_;
    std::atomic<bool> fail_{false};
};

}  // namespace test_support
