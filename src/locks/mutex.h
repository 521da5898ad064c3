#pragma once
// A mutex that owns the value it guards and remembers when a holder left by
// an exception: the value may be half-changed, so every later lock fails with
// kPoisonedText ("Failed to lock config: poisoned lock: another task failed
// inside" through lock("config")).

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "utils/result.h"

namespace locks {

inline constexpr std::string_view kPoisonedText = "poisoned lock: another task failed inside";

template <class T>
class Mutex {
public:
    // Holds the lock; gives access to the value. Leaving the holder's scope
    // through an exception poisons the mutex.
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ == nullptr) return;
            if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
            owner_->mutex_.unlock();
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class Mutex;
        explicit Guard(Mutex* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}

        Mutex* owner_;
        int exceptions_;
    };

    Mutex() = default;
    explicit Mutex(T value) : value_(std::move(value)) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Blocks until the lock is free. A poisoned mutex fails with
    // kPoisonedText and is released again at once.
    utils::Result<Guard> lock() {
        mutex_.lock();
        Guard guard(this);
        if (poisoned_.load()) return utils::fail(std::string(kPoisonedText));
        return guard;
    }

    // As lock(), failing with "Failed to lock <name>: <kPoisonedText>".
    utils::Result<Guard> lock(std::string_view name) {
        auto guard = lock();
        if (!guard) return utils::fail("Failed to lock " + std::string(name) + ": " + guard.error());
        return guard;
    }

    bool is_poisoned() const { return poisoned_.load(); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

// For a step that only keeps a mark: sets the value unless the mutex is
// poisoned, in which case nothing changes. Answers whether it was set.
template <class T>
bool set_unless_poisoned(Mutex<T>& mutex, T value) {
    auto guard = mutex.lock();
    if (!guard) return false;
    **guard = std::move(value);
    return true;
}

// A copy of the value, or fallback when the mutex is poisoned.
template <class T>
T read_or(Mutex<T>& mutex, T fallback) {
    auto guard = mutex.lock();
    if (!guard) return fallback;
    return **guard;
}

}  // namespace locks
