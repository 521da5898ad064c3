#pragma once
// Recognition tasks of segmented dictation: the task and result records,
// the bounded queue in which tasks wait, the thread that runs one task
// through the speech engine, and the delivery of its result to the float
// panel, the preview text and the pages.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "events/event_sink.h"
#include "json/value.h"
#include "locks/mutex.h"
#include "recognition/transcribe_samples.h"
#include "services/app_services.h"
#include "utils/channel.h"
#include "utils/result.h"

namespace audio::capture {

enum class RecognitionKind { Partial, Final };

// "Partial" or "Final".
std::string_view debug_name(RecognitionKind kind);

// Milliseconds and positions count only the speech the detector passed
// (pre-roll and hangover included), not wall-clock time.
struct RecognitionTask {
    std::vector<float> samples;  // 16 kHz mono, a copy of the segment so far
    std::uint64_t start_ms = 0;  // segment start on the speech timeline
    std::uint64_t end_ms = 0;    // speech position when the task was made
    std::uint32_t segment_index = 0;
    std::uint32_t version = 0;   // the recording-wide task counter
    RecognitionKind kind = RecognitionKind::Partial;
    std::uint64_t generation = 0;  // the recording the task belongs to
};

struct RecognitionResult {
    std::string text;  // empty when recognition failed
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    std::uint32_t segment_index = 0;
    std::uint32_t version = 0;
    RecognitionKind kind = RecognitionKind::Partial;
    std::uint64_t generation = 0;
};

using ResultSender = utils::channel::Sender<RecognitionResult>;
using ResultReceiver = utils::channel::Receiver<RecognitionResult>;

inline constexpr std::size_t kPendingTaskCapacity = 8;

// Tasks waiting for the recognition thread, oldest first, at most one per
// segment. When full, a newcomer takes the place of the most recently
// queued partial; finals are never dropped (waiting finals alone let the
// queue grow past its capacity).
class PendingTaskQueue {
public:
    explicit PendingTaskQueue(std::size_t capacity = kPendingTaskCapacity) : capacity_(capacity) {}

    // A task of a segment already waiting replaces it in place.
    void push(RecognitionTask task);

    std::optional<RecognitionTask> take_oldest();

    void clear() { tasks_.clear(); }
    // Stop: a waiting partial would only delay the finals behind it.
    void drop_partials();
    std::size_t size() const { return tasks_.size(); }
    bool empty() const { return tasks_.empty(); }
    const std::vector<RecognitionTask>& tasks() const { return tasks_; }

private:
    std::size_t capacity_;
    std::vector<RecognitionTask> tasks_;
};

// "streaming-partial-update" and "streaming-final-update".
struct StreamingPartialEvent {
    std::uint32_t segment_index = 0;
    std::uint32_t version = 0;
    std::string text;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
};
struct StreamingFinalEvent : StreamingPartialEvent {};

// "transcription-result".
struct TranscriptionText {
    std::string text;
    double duration = 0;  // seconds
};

// {segmentIndex, version, text, startMs, endMs}
json::Value to_json(const StreamingPartialEvent& event);
// {text, duration}
json::Value to_json(const TranscriptionText& event);

// Recognises 16 kHz samples on the global speech model, with the loading
// events going to sink when given.
using Recognizer = std::function<utils::Result<commands::transcribe::TranscribeResultInternal>(
    config::AppServices& services, std::span<const float> samples, const std::string& scene_id,
    events::EventSink* sink)>;

// Adds one successful recognition to the speed statistics (seconds).
using SpeedRecorder = std::function<void(const std::string& model_id, const std::string& device,
                                         double audio_seconds, double processing_seconds)>;

// What recognition tasks and their delivery reach outside the audio loop.
// An empty member means the record is not there; its steps are skipped.
struct RecognitionContext {
    std::shared_ptr<config::AppServices> services;
    std::shared_ptr<events::EventSink> events;
    std::shared_ptr<locks::Mutex<std::string>> preview_text;
    SpeedRecorder record_speed;  // empty without the speed tracker
    Recognizer recognize = commands::transcribe::transcribe_samples_internal;
};

// Starts one detached thread that recognises the task and sends its result
// (empty text on failure) on results; returns at once.
void spawn_recognition_task(ResultSender results, RecognitionTask task, RecognitionContext context,
                            std::string scene_id);

// Waits until every thread started by spawn_recognition_task has ended, at
// most limit; answers whether none runs. The capture loop calls it as it
// shuts down, so no recognition outlives the services and loggers it uses.
bool wait_for_recognition_threads(std::chrono::milliseconds limit);

// When no recognition thread runs, starts the oldest waiting task and
// counts it in active_threads. Answers whether one was started.
bool start_next_task(PendingTaskQueue& queue, std::size_t& active_threads, const ResultSender& results,
                     const RecognitionContext& context, const std::string& scene_id);

// During the recording, or while Stop waits for the last tasks (which sends
// an empty final's "streaming-final-update" only).
enum class DeliveryForm { Recording, StopWait };

// Sends a result's events, appends a final's text to the preview text and
// counts the thread as finished (active_threads, not below 0). A result of
// another generation than the current one belongs to an earlier recording
// and is dropped untouched.
void deliver_result(const RecognitionResult& result, DeliveryForm form, std::uint64_t generation,
                    std::size_t& active_threads, const RecognitionContext& context);

// Delivers every result already waiting, without blocking.
void deliver_waiting_results(ResultReceiver& results, DeliveryForm form, std::uint64_t generation,
                             std::size_t& active_threads, const RecognitionContext& context);

}  // namespace audio::capture
