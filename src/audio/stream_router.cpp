/*
 * Guards one replaceable sender with a mutex, while an atomic flag lets feed return without
 * locking when no stream is open.
 */
#include "audio/stream_router.h"

#include <utility>

namespace audio::stream_router {

StreamCmdReceiver StreamRouter::open() {
    auto [sender, receiver] = utils::channel::unbounded<StreamCmd>();
    std::optional<StreamCmdSender> earlier;
    {
        std::lock_guard lock(mutex_);
        // The earlier sender leaves under the lock but is destroyed after it.
        earlier = std::exchange(sender_, std::move(sender));
    }
    active_->store(true);
    return std::move(receiver);
}

void StreamRouter::feed(std::span<const float> samples) {
    if (!active_->load()) return;
    std::lock_guard lock(mutex_);
    if (!sender_) return;
    (void)sender_->send(StreamCmd{StreamCmd::Feed{std::vector<float>(samples.begin(), samples.end())}});
}

std::optional<StreamCmdSender> StreamRouter::take() {
    // Cleared before locking, so new feed calls stop early; one already past the flag either sends
    // first or finds no sender.
    active_->store(false);
    std::lock_guard lock(mutex_);
    return std::exchange(sender_, std::nullopt);
}

}  // namespace audio::stream_router
