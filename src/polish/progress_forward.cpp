/*
 * Drains a channel of progress records into an event sink, turning each record into JSON on the
 * way, and ends when the channel gives no more.
 */
#include "polish/progress_forward.h"

#include <spdlog/spdlog.h>

#include "json/codec.h"

namespace polish {

std::uint32_t forward_progress(ProgressReceiver receiver, events::EventSink& sink) {
    spdlog::info("[LLM Progress Forward] 转发任务已启动，等待进度事件...");
    std::uint32_t count = 0;
    while (auto record = receiver.recv()) {
        // Raised before the emit, so a record whose emit fails still counts: three records with
        // one failure give 3.
        ++count;
        spdlog::info("[LLM Progress Forward] #{}: stage={}, current={}, total={}, percentage={}%", count,
                     llm::progress::stage_log_name(record->stage), record->current, record->total,
                     record->percentage);
        if (auto emitted = sink.emit("llm-progress", json::to_value(*record)); !emitted)
            spdlog::warn("[LLM] Failed to emit progress event: {}", emitted.error());
    }
    spdlog::info("[LLM] Progress forwarding task completed, total events sent: {}", count);
    return count;
}

}  // namespace polish
