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

}  // namespace audio::streaming
