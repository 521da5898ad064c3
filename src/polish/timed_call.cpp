/*
 * Runs a blocking call on a detached thread and waits for its outcome under a mutex and condition
 * variable, with the state and the cancel flag owned jointly so that either side may finish first.
 */
#include "polish/timed_call.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace polish {
namespace {

struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<LlmOutcome> outcome;
};

}  // namespace

std::optional<LlmOutcome> call_with_timeout(std::function<LlmOutcome(const http::CancelFlag&)> call,
                                            std::chrono::milliseconds timeout) {
    auto shared = std::make_shared<Shared>();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::thread([shared, cancel, call = std::move(call)] {
        LlmOutcome outcome = call(cancel);
        std::lock_guard lock(shared->mutex);
        shared->outcome.emplace(std::move(outcome));
        shared->done.notify_all();
    }).detach();

    std::unique_lock lock(shared->mutex);
    // The predicate covers spurious wake-ups and an outcome stored before the wait began, whose
    // notification nobody heard.
    if (!shared->done.wait_for(lock, timeout, [&] { return shared->outcome.has_value(); })) {
        cancel->store(true, std::memory_order_release);
        return std::nullopt;
    }
    return std::move(shared->outcome);
}

}  // namespace polish
