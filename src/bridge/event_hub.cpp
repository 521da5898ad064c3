/*
 * Fans each event out to the queues of the streams that should hear it. An emission is turned into
 * text once, then pushed to each matching subscription under the hub's lock, while each stream's
 * writer empties its own queue through next. Locks are taken hub first, then subscription; next
 * takes only the subscription's, so a waiting reader does not hold up the hub.
 */
#include "bridge/event_hub.h"

#include <algorithm>
#include <utility>

#include "json/write.h"
#include "logging/logging.h"

namespace bridge {

namespace {
constexpr std::string_view kTarget = "bridge";
}  // namespace

std::optional<std::string> Subscription::next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The condition is tested under the lock before any wait, so a push or end that came earlier
    // is not missed.
    wake_.wait_for(lock, timeout, [&] { return !queue_.empty() || ended_; });
    // The queue is looked at before the end flag, so that texts queued before the end still reach
    // the reader.
    if (queue_.empty()) {
        if (ended_) return std::nullopt;
        return std::string();
    }
    std::string joined;
    joined.reserve(queued_bytes_);
    for (auto& text : queue_) joined += text;
    queue_.clear();
    queued_bytes_ = 0;
    return joined;
}

bool Subscription::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

bool Subscription::push(const std::string& text, const QueueLimits& limits) {
    bool kept = true;
    {
        std::lock_guard lock(mutex_);
        // True here means only that this push did not cause a drop; the text is not queued.
        if (ended_) return true;
        // An empty queue takes an event of any size, so one event above the byte limit can still
        // be delivered. With the default limits, the 1025th undrained event ends the subscription.
        const bool over = !queue_.empty() && (queue_.size() >= limits.max_events ||
                                              queued_bytes_ + text.size() > limits.max_bytes);
        if (over) {
            // What is queued is still sent; the reader then sees the end.
            ended_ = true;
            dropped_ = true;
            kept = false;
        } else {
            queue_.push_back(text);
            queued_bytes_ += text.size();
        }
    }
    wake_.notify_all();
    return kept;
}

void Subscription::end(bool dropped) {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        // A drop stays recorded when the subscription is later ended normally.
        dropped_ = dropped_ || dropped;
    }
    wake_.notify_all();
}

std::shared_ptr<Subscription> EventHub::subscribe(std::string label, bool all) {
    auto subscription = std::make_shared<Subscription>(std::move(label), all);
    std::lock_guard lock(mutex_);
    subscriptions_.push_back(subscription);
    return subscription;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscription>& subscription) {
    {
        std::lock_guard lock(mutex_);
        std::erase(subscriptions_, subscription);
    }
    // Called after the hub's lock is released, and harmless if the hub has already dropped the
    // subscription.
    subscription->end(false);
}

void EventHub::close_all() {
    std::vector<std::shared_ptr<Subscription>> ending;
    {
        std::lock_guard lock(mutex_);
        ending.swap(subscriptions_);
    }
    for (const auto& subscription : ending) subscription->end(false);
}

std::size_t EventHub::subscriber_count() const {
    std::lock_guard lock(mutex_);
    return subscriptions_.size();
}

utils::Result<void> EventHub::emit(std::string_view name, const json::Value& payload) {
    return deliver(nullptr, name, payload);
}

utils::Result<void> EventHub::emit_to(std::string_view window, std::string_view name, const json::Value& payload) {
    const std::string label(window);
    return deliver(&label, name, payload);
}

utils::Result<void> EventHub::deliver(const std::string* window, std::string_view name, const json::Value& payload) {
    if (name.find_first_of("\r\n") != std::string_view::npos) {
        return utils::fail("an event name cannot hold a line break");
    }
    const std::string text = event_text(name, payload);
    std::lock_guard lock(mutex_);
    std::erase_if(subscriptions_, [&](const std::shared_ptr<Subscription>& subscription) {
        // False keeps a subscription in the list, so one that should not hear this event is passed
        // over, not removed.
        if (window != nullptr && !subscription->all() && subscription->label() != *window) return false;
        if (subscription->push(text, limits_)) return false;
        logging::logger(kTarget)->warn("[Bridge] the event stream of window {} fell behind and was dropped", subscription->label());
        return true;
    });
    return {};
}

// The blank line ends the event, so the data must fit on one line; JSON escapes line breaks inside
// strings.
std::string event_text(std::string_view name, const json::Value& payload) {
    std::string text = "event: ";
    text += name;
    text += "\ndata: ";
    text += json::write_compact(payload);
    text += "\n\n";
    return text;
}

}  // namespace bridge
