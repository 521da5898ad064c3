#pragma once
// FIFO channels between threads: any number of copyable senders, one
// receiver. A channel closes for its receiver when the last sender is gone
// and for its senders when the receiver is gone. Unbounded, or bounded
// (a send waits while the channel is full).
//
// Namespace utils::channel: a generic helper, named for what it is.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "utils/result.h"

namespace utils::channel {

inline constexpr std::string_view kSendClosedText = "sending on a closed channel";
inline constexpr std::string_view kReceiveClosedText = "receiving on a closed channel";

namespace detail {

template <class T>
struct Shared {
    std::mutex mutex;
    std::condition_variable readable;  // a message arrived or the last sender left
    std::condition_variable writable;  // room freed or the receiver left
    std::deque<T> queue;
    std::size_t capacity = 0;  // 0: unbounded
    std::size_t senders = 1;
    bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make(std::size_t capacity);

template <class T>
class Sender {
public:
    Sender() = default;  // closed: every send fails
    Sender(const Sender& other) : shared_(other.shared_) {
        if (shared_) {
            std::lock_guard lock(shared_->mutex);
            ++shared_->senders;
        }
    }
    Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues value behind every earlier message. A bounded channel waits
    // for room. Fails with kSendClosedText when the receiver is gone; the
    // value is dropped then.
    utils::Result<void> send(T value) const {
        if (!shared_) return utils::fail(std::string(kSendClosedText));
        std::unique_lock lock(shared_->mutex);
        shared_->writable.wait(lock, [&] {
            return !shared_->receiver_alive || shared_->capacity == 0 ||
                   shared_->queue.size() < shared_->capacity;
        });
        if (!shared_->receiver_alive) return utils::fail(std::string(kSendClosedText));
        shared_->queue.push_back(std::move(value));
        lock.unlock();
        shared_->readable.notify_one();
        return {};
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

    void release() {
        if (!shared_) return;
        bool last = false;
        {
            std::lock_guard lock(shared_->mutex);
            last = --shared_->senders == 0;
        }
        if (last) shared_->readable.notify_all();
        shared_.reset();
    }

    std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;  // closed: every receive fails
    Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The oldest message, waiting as long as it takes. Messages queued
    // before the last sender left are still handed out; after them it fails
    // with kReceiveClosedText.
    utils::Result<T> recv() {
        auto message = wait([](auto& lock, auto& readable, auto ready) {
            readable.wait(lock, ready);
            return true;
        });
        if (!message) return std::move(message).take_error();
        return std::move(**message);
    }

    // As recv(), waiting at most until deadline: none when nothing came.
    utils::Result<std::optional<T>> recv_until(std::chrono::steady_clock::time_point deadline) {
        return wait([&](auto& lock, auto& readable, auto ready) { return readable.wait_until(lock, deadline, ready); });
    }
    utils::Result<std::optional<T>> recv_timeout(std::chrono::steady_clock::duration timeout) {
        return recv_until(std::chrono::steady_clock::now() + timeout);
    }

    // As recv(), without waiting: none when the channel is empty.
    utils::Result<std::optional<T>> try_recv() {
        return wait([](auto&, auto&, auto ready) { return ready(); });
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

    // waiter(lock, readable, ready) waits its way and answers ready().
    template <class Waiter>
    utils::Result<std::optional<T>> wait(Waiter waiter) {
        if (!shared_) return utils::fail(std::string(kReceiveClosedText));
        std::unique_lock lock(shared_->mutex);
        auto ready = [this] { return !shared_->queue.empty() || shared_->senders == 0; };
        if (!waiter(lock, shared_->readable, ready)) return std::optional<T>();
        if (shared_->queue.empty()) return utils::fail(std::string(kReceiveClosedText));
        std::optional<T> message(std::move(shared_->queue.front()));
        shared_->queue.pop_front();
        lock.unlock();
        shared_->writable.notify_one();
        return message;
    }

    // Queued messages are dropped outside the lock: one may hold a sender
    // of this same channel.
    void release() {
        if (!shared_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->receiver_alive = false;
            dropped.swap(shared_->queue);
        }
        shared_->writable.notify_all();
        shared_.reset();
    }

    std::shared_ptr<detail::Shared<T>> shared_;
};

// A channel of at most capacity messages (0: no limit); see unbounded()
// and bounded().
template <class T>
std::pair<Sender<T>, Receiver<T>> make(std::size_t capacity) {
    auto shared = std::make_shared<detail::Shared<T>>();
    shared->capacity = capacity;
    return {Sender<T>(shared), Receiver<T>(shared)};
}

// A channel without a size limit.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
    return make<T>(0);
}

// A channel that holds at most capacity (at least 1) messages.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
    return make<T>(capacity == 0 ? 1 : capacity);
}

}  // namespace utils::channel
