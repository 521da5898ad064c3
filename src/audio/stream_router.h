#pragma once
// The hand-off between the audio loop and the stream worker of a live
// recording: the worker's commands and the router that feeds them.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "utils/channel.h"

namespace audio::stream_router {

// The worker's one answer to EndOfStream: the final text, or none when
// finalisation failed or the model cannot stream.
using FinalizeReplySender = utils::channel::Sender<std::optional<std::string>>;
using FinalizeReplyReceiver = utils::channel::Receiver<std::optional<std::string>>;

inline std::pair<FinalizeReplySender, FinalizeReplyReceiver> finalize_reply_channel() {
    return utils::channel::bounded<std::optional<std::string>>(1);
}

struct StreamCmd {
    struct Feed {
        std::vector<float> samples;  // 16 kHz mono
    };
    struct EndOfStream {
        FinalizeReplySender reply;
    };
    struct Cancel {};

    std::variant<Feed, EndOfStream, Cancel> value;
};

using StreamCmdSender = utils::channel::Sender<StreamCmd>;
using StreamCmdReceiver = utils::channel::Receiver<StreamCmd>;

// Shared by the audio loop and its frame handler; the worker holds only the
// receiving end of the current queue.
class StreamRouter {
public:
    // A new unbounded queue; an earlier sender is dropped (closing its
    // queue). Active until take.
    StreamCmdReceiver open();

    // Sends a copy of the samples while active; a gone worker is ignored.
    void feed(std::span<const float> samples);

    // Ends feeding and hands over the sender, if any.
    std::optional<StreamCmdSender> take();

    bool active() const { return active_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> active_ = std::make_shared<std::atomic<bool>>(false);
    std::mutex mutex_;
    std::optional<StreamCmdSender> sender_;
};

}  // namespace audio::stream_router
