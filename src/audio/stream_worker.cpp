/*
 * Runs one live transcription from model load to final text. run fetches the model under the
 * manager's lock, releases the lock, and then handles the queued commands inside the model's
 * stream. Feed extends the text and may emit a partial one, EndOfStream finalises and answers
 * through its reply sender, and Cancel or a closed queue ends the loop without an answer. When the
 * model offers no stream, drain consumes the same queue, so that a caller waiting on EndOfStream
 * still gets a reply.
 */
#include "audio/stream_worker.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include "audio/streaming_events.h"
#include "utils/log_target.h"

namespace audio::streaming {

namespace {

using stream_router::StreamCmd;
using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The stream loop over an open stream; answers once it has left it.
void stream_loop(tonvera::session::Stream& stream, stream_router::StreamCmdReceiver& commands,
                 events::EventSink* sink, const std::string& scene_id) {
    const auto log = utils::log_target("audio::streaming");
    log->info("[StreamingWorker] Stream started for scene: {}", scene_id);
    // Lives as long as this one stream, so nothing about earlier texts carries over to the next
    // recording.
    LiveTextTracker tracker;
    while (true) {
        // Blocks until a command arrives; an empty result means the queue is closed and nothing
        // more can come.
        auto cmd = commands.recv();
        if (!cmd) break;  // the audio loop is gone: the stream is dropped unreset
        if (auto* feed = std::get_if<StreamCmd::Feed>(&cmd->value)) {
            auto fed = stream.feed(feed->samples);
            if (!fed) {
                log->error("[StreamingWorker] Stream feed failed: {}", fed.error().display());
                // A failed feed loses only its own samples; the loop goes on, so a later
                // EndOfStream is still finalised and answered.
                continue;
            }
            auto text = stream.text();
            if (tracker.update_due(text)) emit_streaming_text(sink, text, false);
        } else if (auto* end = std::get_if<StreamCmd::EndOfStream>(&cmd->value)) {
            // Stays empty when finalising fails and is sent all the same, so the waiting side
            // learns of the failure instead of waiting on.
            std::optional<std::string> final_text;
            auto finalized = stream.finalize();
            if (finalized) {
                final_text = stream.text().display();
                log->info("[StreamingWorker] Finalized, emitting final text: {} bytes", final_text->size());
                log->debug("[StreamingWorker] Final text: {}", *final_text);
            } else {
                log->warn("[StreamingWorker] Stream finalize failed: {}", finalized.error().display());
            }
            (void)end->reply.send(std::move(final_text));
            // EndOfStream is the last command read; whatever is queued behind it goes unread.
            break;
        } else {
            // Cancel is the one alternative left here. It carries no reply sender, so the stream
            // is reset and nothing is answered.
            stream.reset();
            break;
        }
    }
    log->info("[StreamingWorker] Stream ended for scene: {}", scene_id);
}

// Without a stream: Feed is dropped, EndOfStream answered with no text.
void drain(stream_router::StreamCmdReceiver& commands) {
    while (true) {
        auto cmd = commands.recv();
        if (!cmd) return;
        if (auto* end = std::get_if<StreamCmd::EndOfStream>(&cmd->value)) {
            (void)end->reply.send(std::nullopt);
            return;
        }
        if (std::holds_alternative<StreamCmd::Cancel>(cmd->value)) return;
    }
}

void run(const std::shared_ptr<config::ModelManagerSlot>& models, stream_router::StreamCmdReceiver& commands,
         events::EventSink* sink, const std::string& scene_id) {
    const auto log = utils::log_target("audio::streaming");
    const auto started = Clock::now();
    // Declared outside the block below so that it outlives the lock. The shared pointer keeps the
    // model alive while streaming, even if the manager lets go of it meanwhile.
    std::shared_ptr<model_manager::LoadedModel> model;
    {
        log->debug("[StreamingWorker] ⏳ 正在获取 ModelManager 锁...");
        // The slot pointer itself may be null; the manager inside the slot is tested separately
        // once the lock is held.
        if (!models) {
            log->error("[StreamingWorker] ModelManager not available");
            emit_streaming_error(sink, "ModelManager not available");
            return;
        }
        // Held to the end of this block, so a slow model load keeps other users of the slot
        // waiting, but the streaming after it does not.
        auto guard = models->lock("model manager");
        if (!guard) {
            log->error("[StreamingWorker] {}", guard.error());
            return;
        }
        const auto locked = Clock::now();
        log->debug("[StreamingWorker] ✅ ModelManager 锁已获取，耗时: {}ms", ms_since(started));
        auto& manager = **guard;
        if (!manager) {
            log->error("[StreamingWorker] ModelManager not available");
            emit_streaming_error(sink, "ModelManager not available");
            return;
        }
        auto loaded = manager->get_or_load_model(scene_id);
        if (!loaded) {
            log->error("[StreamingWorker] Failed to load model: {}", loaded.error());
            emit_streaming_error(sink, loaded.error());
            return;
        }
        // Taken before the guard goes out of scope; from here on the manager is not needed.
        model = std::move(*loaded);
        log->debug("[StreamingWorker] 🔓 模型已获取，锁即将释放，持有时间: {}ms", ms_since(locked));
    }
    log->debug("[StreamingWorker] 锁已释放，开始流式转录 (model holders: {})", model.use_count());

    // The result tells whether the model could stream at all. Exceptions from the loop are caught
    // inside the job, so they do not show up in it.
    const bool streamed = model->backend.with_stream([&](tonvera::session::Stream& stream) {
        // An exception leaving the job would poison the session lock for good.
        try {
            stream_loop(stream, commands, sink, scene_id);
        } catch (const std::exception& error) {
            log->error("[StreamingWorker] Stream failed: {}", error.what());
        } catch (...) {
            log->error("[StreamingWorker] Stream failed");
        }
    });
    // Counted from the start of run, so it includes waiting for the lock and loading the model.
    // The seconds are whole ones: 2500 ms is logged as 2.
    const auto total = ms_since(started);
    log->debug("[StreamingWorker] 🏁 流式转录完成，总耗时: {}ms ({}秒)", total, total / 1000);
    // The queue was not read in this case, so an EndOfStream may still be in it or on its way.
    if (!streamed) {
        log->info("[StreamingWorker] Model does not support streaming, draining channel");
        drain(commands);
    }
}

}  // namespace

// Owns its arguments for the whole run: the raw sink pointer given to run stays valid because
// events lives until this function returns, and the receiver goes away with it.
void run_stream_worker(std::shared_ptr<config::ModelManagerSlot> models,
                       stream_router::StreamCmdReceiver commands, std::shared_ptr<events::EventSink> events,
                       std::string scene_id) {
    // An exception leaving a thread's body would end the process, so everything stops here,
    // including objects not derived from std::exception.
    try {
        run(models, commands, events.get(), scene_id);
    } catch (const std::exception& error) {
        utils::log_target("audio::streaming")->error("[StreamingWorker] Worker failed: {}", error.what());
    } catch (...) {
        utils::log_target("audio::streaming")->error("[StreamingWorker] Worker failed");
    }
}

}  // namespace audio::streaming
