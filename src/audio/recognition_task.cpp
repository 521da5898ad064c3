#include "audio/recognition_task.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "audio/streaming_events.h"
#include "utils/log_target.h"
#include "utils/text.h"
#include "utils/thread.h"

namespace audio::capture {

namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::log_target("audio::capture"); }

// The recognition threads still running, for the loop's shutdown.
std::mutex in_flight_mutex;
std::condition_variable in_flight_done;
std::size_t in_flight = 0;

void end_in_flight() {
    std::lock_guard lock(in_flight_mutex);
    --in_flight;
    in_flight_done.notify_all();
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// Recognises one task's samples.
RecognitionResult run_recognition_task(RecognitionTask task, const RecognitionContext& context,
                                       const std::string& scene_id) {
    const auto log = logger();
    const auto started = std::chrono::steady_clock::now();
    const std::uint64_t audio_ms = task.samples.size() / 16;
    log->debug("[RecognitionTask] 🟠 任务启动: segment={}, kind={}, 音频 {}ms", task.segment_index,
               debug_name(task.kind), audio_ms);

    std::string text;
    if (!context.services) {
        log->error("[Partial/Final] AppServices not available");
    } else {
        auto recognised = context.recognize(*context.services, task.samples, scene_id, context.events.get());
        if (!recognised) {
            log->error("[Partial/Final] Recognition error: {}", recognised.error());
            streaming::emit_streaming_error(context.events.get(), recognised.error());
        } else {
            if (context.record_speed) {
                context.record_speed(recognised->model_id, recognised->device,
                                     static_cast<double>(recognised->audio_ms) / 1000.0,
                                     static_cast<double>(recognised->transcribe_ms) / 1000.0);
            }
            text = std::move(recognised->text);
        }
    }

    const std::uint64_t total_ms = elapsed_ms(started);
    log->debug("[RecognitionTask] 🟢 任务完成: segment={}, 总耗时 {}ms (音频 {}ms, 比值 {:.2f}x)", task.segment_index,
               total_ms, audio_ms,
               static_cast<double>(total_ms) / static_cast<double>(std::max<std::uint64_t>(audio_ms, 1)));

    return RecognitionResult{std::move(text), task.start_ms,  task.end_ms,   task.segment_index,
                             task.version,    task.kind,      task.generation};
}

void send_event(const RecognitionContext& context, std::string_view name, const json::Value& payload) {
    if (context.events) (void)events::send(*context.events, name, payload);
}

// Appends text to the preview text, one space after what is there. Answers
// the preview text's length in characters, or none when it was skipped.
std::optional<std::size_t> append_preview(const RecognitionContext& context, const std::string& text) {
    if (!context.preview_text) return std::nullopt;
    auto preview = context.preview_text->lock();
    if (!preview) return std::nullopt;
    std::string& current = **preview;
    if (!current.empty()) current += ' ';
    current += text;
    return utils::char_count(current);
}

}  // namespace

std::string_view debug_name(RecognitionKind kind) { return kind == RecognitionKind::Final ? "Final" : "Partial"; }

void PendingTaskQueue::push(RecognitionTask task) {
    const auto log = logger();
    auto same = std::find_if(tasks_.begin(), tasks_.end(),
                             [&](const RecognitionTask& waiting) { return waiting.segment_index == task.segment_index; });
    if (same != tasks_.end()) {
        *same = std::move(task);
        log->debug("[Queue] Replaced task with same index: {}, queue size: {}", same->segment_index, tasks_.size());
        return;
    }
    if (tasks_.size() >= capacity_) {
        auto partial = std::find_if(tasks_.rbegin(), tasks_.rend(), [](const RecognitionTask& waiting) {
            return waiting.kind == RecognitionKind::Partial;
        });
        if (partial != tasks_.rend()) {
            if (partial == tasks_.rbegin()) {
                log->debug("[Queue] Queue full, replaced tail task");
            } else {
                log->debug("[Queue] Queue full, dropped the partial of segment {}", partial->segment_index);
            }
            tasks_.erase(std::next(partial).base());
        } else if (task.kind == RecognitionKind::Partial) {
            log->debug("[Queue] Queue full of finals, dropped the partial of segment {}", task.segment_index);
            return;
        }
    }
    tasks_.push_back(std::move(task));
    log->debug("[Queue] Added new task, queue size: {}", tasks_.size());
}

std::optional<RecognitionTask> PendingTaskQueue::take_oldest() {
    if (tasks_.empty()) return std::nullopt;
    RecognitionTask oldest = std::move(tasks_.front());
    tasks_.erase(tasks_.begin());
    return oldest;
}

void PendingTaskQueue::drop_partials() {
    std::erase_if(tasks_, [](const RecognitionTask& task) { return task.kind == RecognitionKind::Partial; });
}

json::Value to_json(const StreamingPartialEvent& event) {
    return json::Object{
        {"segmentIndex", json::Value::unsigned_integer(event.segment_index), {}},
        {"version", json::Value::unsigned_integer(event.version), {}},
        {"text", event.text, {}},
        {"startMs", json::Value::unsigned_integer(event.start_ms), {}},
        {"endMs", json::Value::unsigned_integer(event.end_ms), {}},
    };
}

json::Value to_json(const TranscriptionText& event) {
    return json::Object{{"text", event.text, {}}, {"duration", json::Float{event.duration, false}, {}}};
}

bool wait_for_recognition_threads(std::chrono::milliseconds limit) {
    std::unique_lock lock(in_flight_mutex);
    return in_flight_done.wait_for(lock, limit, [] { return in_flight == 0; });
}

void spawn_recognition_task(ResultSender results, RecognitionTask task, RecognitionContext context,
                            std::string scene_id) {
    {
        std::lock_guard lock(in_flight_mutex);
        ++in_flight;
    }
    utils::spawn_thread("recognition",
                        [results = std::move(results), task = std::move(task), context = std::move(context),
                         scene_id = std::move(scene_id)]() mutable {
                            RecognitionResult result = run_recognition_task(std::move(task), context, scene_id);
                            // The thread lets go of the services before it hands the result on: the
                            // receiver may be the last one to hold them.
                            context = RecognitionContext{};
                            if (!results.send(std::move(result))) {
                                logger()->error("[Partial/Final] Failed to send recognition result");
                            }
                            end_in_flight();
                        })
        .detach();
}

bool start_next_task(PendingTaskQueue& queue, std::size_t& active_threads, const ResultSender& results,
                     const RecognitionContext& context, const std::string& scene_id) {
    if (active_threads != 0) return false;
    auto task = queue.take_oldest();
    if (!task) return false;
    spawn_recognition_task(results, std::move(*task), context, scene_id);
    active_threads = 1;
    logger()->debug("[Queue] Started task from queue, active_threads={}, queue_size={}", active_threads,
                    queue.size());
    return true;
}

void deliver_result(const RecognitionResult& result, DeliveryForm form, std::uint64_t generation,
                    std::size_t& active_threads, const RecognitionContext& context) {
    const auto log = logger();
    if (result.generation != generation) {
        log->debug("[Partial/Final] Dropped a result of an earlier recording: index={}, version={}",
                   result.segment_index, result.version);
        return;
    }
    const StreamingPartialEvent payload{result.segment_index, result.version, result.text, result.start_ms,
                                        result.end_ms};
    if (result.kind == RecognitionKind::Final) {
        send_event(context, "streaming-final-update", to_json(payload));
        log->debug("[Partial/Final] Final result: index={}, version={}, text={}", result.segment_index,
                   result.version, result.text);
        if (!result.text.empty()) {
            if (auto total = append_preview(context, result.text)) {
                if (form == DeliveryForm::Recording) {
                    log->info("[Partial/Final] Appended to preview_text, total {} chars", *total);
                } else {
                    log->info("[Stop] Appended to preview_text: {} chars", utils::char_count(result.text));
                    log->debug("[Stop] Appended text: {}", result.text);
                }
            }
        }
        if (form == DeliveryForm::Recording || !result.text.empty()) {
            const std::uint64_t span_ms = result.end_ms >= result.start_ms ? result.end_ms - result.start_ms : 0;
            const double duration = static_cast<double>(span_ms) / 1000.0;
            send_event(context, "transcription-result", to_json(TranscriptionText{result.text, duration}));
        }
    } else {
        send_event(context, "streaming-partial-update", to_json(payload));
        if (form == DeliveryForm::Recording) {
            log->debug("[Partial/Final] Partial result: index={}, version={}, text={}", result.segment_index,
                       result.version, result.text);
        }
    }
    if (active_threads > 0) --active_threads;
    if (form == DeliveryForm::Recording) log->debug("[Queue] 任务结束, active_threads={}", active_threads);
}

void deliver_waiting_results(ResultReceiver& results, DeliveryForm form, std::uint64_t generation,
                             std::size_t& active_threads, const RecognitionContext& context) {
    while (true) {
        auto waiting = results.try_recv();
        if (!waiting || !*waiting) return;
        deliver_result(**waiting, form, generation, active_threads, context);
    }
}

}  // namespace audio::capture
