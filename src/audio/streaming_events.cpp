#include "audio/streaming_events.h"

#include <spdlog/spdlog.h>

#include "json/value.h"
#include "utils/log_target.h"

namespace audio::streaming {

void emit_streaming_error(events::EventSink* sink, std::string_view message) {
    const auto log = utils::log_target("audio::streaming");
    log->error("[StreamingWorker] 发送错误事件: {}", message);
    if (sink == nullptr) return;
    auto sent = events::send(*sink, "streaming-error", json::Object{{"error", message, {}}, {"savedText", "", {}}});
    if (sent) {
        log->info("[StreamingWorker] Successfully broadcast streaming-error event");
    } else {
        log->error("[StreamingWorker] Failed to broadcast streaming-error: {}", sent.error());
    }
}

void emit_streaming_text(events::EventSink* sink, const tonvera::streaming::StreamText& text, bool is_final) {
    const auto log = utils::log_target("audio::streaming");
    const std::string display = text.display();
    log->debug(
        "[StreamingWorker] emit_streaming_text: display_text.len()={}, committed.len()={}, tentative.len()={}, "
        "is_final={}",
        display.size(), text.committed.size(), text.tentative.size(), is_final);
    if (sink == nullptr) return;
    auto sent = events::send(*sink, "streaming-text-update",
                             json::Object{{"displayText", display, {}},
                                          {"delta", text.tentative, {}},
                                          {"isFinal", is_final, {}}});
    if (!sent) log->error("[StreamingWorker] Failed to emit streaming-text-update: {}", sent.error());
}

bool LiveTextTracker::update_due(const tonvera::streaming::StreamText& text) {
    if (text.committed == committed_ && text.tentative == tentative_) return false;
    committed_ = text.committed;
    tentative_ = text.tentative;
    return true;
}

}  // namespace audio::streaming
