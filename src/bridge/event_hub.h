#pragma once
// The loopback bridge's event sink: every emission goes, as server-sent
// event text, onto the queue of each stream that hears it, in emit order.
// A stream of a window hears events sent to every window and those sent to
// its label; a stream of all events hears every emission.
//
// emit never waits for a reader: each stream's queue is bounded, and a
// stream that falls further behind is dropped (its page reconnects).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/event_sink.h"

namespace bridge {

struct QueueLimits {
    std::size_t max_events = 1024;
    // A queue may pass this only with its first event.
    std::size_t max_bytes = 16u << 20;
};

// One reader's queue. The hub fills it; the stream's writer drains it.
class Subscription {
public:
    Subscription(std::string label, bool all) : label_(std::move(label)), all_(all) {}

    const std::string& label() const { return label_; }
    bool all() const { return all_; }

    // The texts queued so far, joined, waiting at most timeout for the
    // first: empty when none came; none once the subscription has ended
    // (dropped or closed) and its queue is drained.
    std::optional<std::string> next(std::chrono::milliseconds timeout);

    // Whether the hub dropped it for falling behind.
    bool dropped() const;

private:
    friend class EventHub;

    // Hub side, with the subscription's lock taken here: false when the
    // text would pass the limits (the subscription is then dropped).
    bool push(const std::string& text, const QueueLimits& limits);
    void end(bool dropped);

    const std::string label_;
    const bool all_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    bool ended_ = false;
    bool dropped_ = false;
};

class EventHub final : public events::EventSink {
public:
    explicit EventHub(QueueLimits limits = {}) : limits_(limits) {}

    // A reader of the window label's events (all: of every emission). It
    // hears every emission made after this returns.
    std::shared_ptr<Subscription> subscribe(std::string label, bool all);

    // Stops delivering to it; its reader gets what is queued, then the end.
    void unsubscribe(const std::shared_ptr<Subscription>& subscription);

    // Ends every subscription (shutdown).
    void close_all();

    std::size_t subscriber_count() const;

    // Fail only for a name that holds a line break (it would split the
    // stream's framing).
    utils::Result<void> emit(std::string_view name, const json::Value& payload) override;
    utils::Result<void> emit_to(std::string_view window, std::string_view name, const json::Value& payload) override;

private:
    utils::Result<void> deliver(const std::string* window, std::string_view name, const json::Value& payload);

    const QueueLimits limits_;
    mutable std::mutex mutex_;  // held across one emission, so every queue sees the same order
    std::vector<std::shared_ptr<Subscription>> subscriptions_;
};

// "event: <name>\ndata: <compact JSON>\n\n".
std::string event_text(std::string_view name, const json::Value& payload);

}  // namespace bridge
