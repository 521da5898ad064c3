#pragma once
// The error event of live and segmented recognition.

#include <string_view>

#include "events/event_sink.h"

namespace audio::streaming {

// Sends "streaming-error" {error: message, savedText: ""} to every window;
// a failure to send is logged. Nothing without a sink.
void emit_streaming_error(events::EventSink* sink, std::string_view message);

}  // namespace audio::streaming
