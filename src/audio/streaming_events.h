#pragma once
// The events of live and segmented recognition.

#include <string>
#include <string_view>

#include "events/event_sink.h"
#include "tonvera/streaming.h"

namespace audio::streaming {

// Sends "streaming-error" {error: message, savedText: ""} to every window;
// a failure to send is logged. Nothing without a sink.
void emit_streaming_error(events::EventSink* sink, std::string_view message);

// Sends "streaming-text-update" {displayText: committed + tentative,
// delta: tentative, isFinal} to the float panel; a failure is logged.
void emit_streaming_text(events::EventSink* sink, const tonvera::streaming::StreamText& text, bool is_final);

// Remembers the texts of the last live update sent. An update is due
// whenever the committed or the tentative text differs from it, also when
// the byte lengths stay the same; the empty start is never due.
class LiveTextTracker {
public:
    // True (and remembered) when the text must go out.
    bool update_due(const tonvera::streaming::StreamText& text);

private:
    std::string committed_;
    std::string tentative_;
};

}  // namespace audio::streaming
