#pragma once
// Relaying a polishing call's progress records as "llm-progress" events.

#include <cstdint>

#include "events/event_sink.h"
#include "llm/progress.h"
#include "utils/channel.h"

namespace polish {

using ProgressReceiver = ::utils::channel::Receiver<llm::progress::LlmProgressEvent>;

// Emits each record in channel order until the channel is closed and
// empty; a failing emit is logged and skipped. Gives the number of records
// taken. Blocks: the command runs it on a thread of its own.
std::uint32_t forward_progress(ProgressReceiver receiver, events::EventSink& sink);

}  // namespace polish
