#pragma once
// The stream worker of a live recording: loads the speech model, then runs
// one engine stream over the router's commands until EndOfStream, Cancel
// or the closing of its queue.

#include <memory>
#include <string>

#include "audio/stream_router.h"
#include "events/event_sink.h"
#include "services/app_services.h"

namespace audio::streaming {

// The body of the stream worker thread. Never throws: a failure ends the
// worker with an error line, and an EndOfStream it can no longer take
// leaves its reply channel closed unanswered.
void run_stream_worker(std::shared_ptr<config::ModelManagerSlot> models,
                       stream_router::StreamCmdReceiver commands, std::shared_ptr<events::EventSink> events,
                       std::string scene_id);

}  // namespace audio::streaming
