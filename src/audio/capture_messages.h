#pragma once
// The messages and queues between the capture handle, the recording
// commands and the audio loop of one open capture.

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "utils/channel.h"
#include "utils/result.h"

namespace audio::capture {

// The answer to Stop: the recording's 16 kHz detector-gated samples, and
// whether its recognition finished (false: the wait for the last texts ran
// out and the preview text may miss some of them).
struct StopReply {
    std::vector<float> samples;
    bool complete = true;
};

inline constexpr const char* kRecognitionIncompleteText =
    "Recognition did not finish in time; the text of the recording is incomplete";

// The samples of a complete answer; an incomplete one fails with
// kRecognitionIncompleteText, so the caller does not take a partial text
// for the whole.
inline utils::Result<std::vector<float>> stop_samples(StopReply reply) {
    if (!reply.complete) return utils::fail(kRecognitionIncompleteText);
    return std::move(reply.samples);
}

using StopReplySender = utils::channel::Sender<StopReply>;
using StopReplyReceiver = utils::channel::Receiver<StopReply>;

// A message of the command queue, to the audio loop.
struct Cmd {
    struct Start {
        std::string scene_id;
    };
    struct Stop {
        StopReplySender reply;
    };
    struct Cancel {};
    struct Shutdown {};  // ends the audio loop
    struct SetStreamingMode {
        bool enabled = false;
    };

    std::variant<Start, Stop, Cancel, Shutdown, SetStreamingMode> value;
};

// A message of the chunk queue, from the input callback.
struct AudioChunk {
    // One callback's mono samples at the device's own rate; may be empty.
    struct Samples {
        std::vector<float> samples;
    };
    struct End {};  // sent once when capture pauses

    std::variant<Samples, End> value;
};

using CmdSender = utils::channel::Sender<Cmd>;
using CmdReceiver = utils::channel::Receiver<Cmd>;
using ChunkSender = utils::channel::Sender<AudioChunk>;
using ChunkReceiver = utils::channel::Receiver<AudioChunk>;
// The capture worker's one report: success or an error text.
using StartupSender = utils::channel::Sender<utils::Result<void>>;
using StartupReceiver = utils::channel::Receiver<utils::Result<void>>;

inline std::pair<CmdSender, CmdReceiver> command_channel() { return utils::channel::unbounded<Cmd>(); }
inline std::pair<ChunkSender, ChunkReceiver> chunk_channel() { return utils::channel::unbounded<AudioChunk>(); }
inline std::pair<StartupSender, StartupReceiver> startup_channel() {
    return utils::channel::bounded<utils::Result<void>>(1);
}
inline std::pair<StopReplySender, StopReplyReceiver> stop_reply_channel() {
    return utils::channel::unbounded<StopReply>();
}

// Set by the audio loop, read by the input callback: while true the
// callback sends one End and then nothing. A fresh flag (false) per open.
using PausedFlag = std::shared_ptr<std::atomic<bool>>;
inline PausedFlag make_paused() { return std::make_shared<std::atomic<bool>>(false); }

}  // namespace audio::capture
