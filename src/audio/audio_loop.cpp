/*
 * Consumes the audio chunks of a capture device and turns them into recognised text. Each chunk is
 * resampled if needed and passed through the voice gate, which collects samples; from there a
 * recording takes one of three roads: a live stream fed block by block, segments queued as
 * recognition tasks, or plain collection until Stop. Start picks the road, and Stop or Cancel
 * winds it down. Commands are read between chunks on the same thread, so the loop's state needs no
 * lock; the stream worker and recognition threads talk to it through channels.
 */
#include "audio/audio_loop.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "audio/frame_handler.h"
#include "audio/frame_resampler.h"
#include "audio/segmenter.h"
#include "audio/stream_router.h"
#include "audio/stream_worker.h"
#include "backends/gguf_capabilities.h"
#include "json/value.h"
#include "utils/log_target.h"
#include "utils/text.h"
#include "utils/thread.h"

namespace audio::capture {

namespace {

using Clock = std::chrono::steady_clock;
using stream_router::StreamCmd;

// recv_until reports a timeout as an empty value without an error text, so the log takes this one.
constexpr std::string_view kTimedOutText = "timed out waiting on channel";
constexpr auto kShutdownRecognitionWait = std::chrono::seconds(2);

std::shared_ptr<spdlog::logger> logger() { return utils::log_target("audio::capture"); }

// The cast comes before the division, so fractions survive: at 16 kHz, 24000 samples give 1.5.
double seconds_of(std::size_t samples) { return static_cast<double>(samples) / kTargetRate; }

long long whole_ms(Clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

class AudioLoop {
public:
    // chunks and commands are kept as references and must outlive the loop.
    AudioLoop(std::uint32_t device_rate, vad::SharedDetector detector, ChunkReceiver& chunks, CmdReceiver& commands,
              LoopContext context, PausedFlag paused, LoopTiming timing)
        : device_rate_(device_rate),
          detector_(std::move(detector)),
          chunks_(chunks),
          commands_(commands),
          context_(std::move(context)),
          paused_(std::move(paused)),
          timing_(timing) {
        // The loop keeps a sender of its own, so the results channel stays connected while no
        // recognition thread runs and a wait on it really waits.
        auto [sender, receiver] = utils::channel::unbounded<RecognitionResult>();
        results_tx_ = std::move(sender);
        results_rx_ = std::move(receiver);
    }

    ~AudioLoop() {
        // The worker sees its queue close, works through what it holds and ends.
        router_.reset();
        // Destroying a joinable std::thread terminates the program, so every way out of run,
        // errors included, ends in this join. It has to follow the reset, or the worker would go
        // on waiting on an open queue.
        join_worker();
    }

    // Runs until the loop ends; a failure ends it with an error.
    utils::Result<void> run() {
        // At the target rate no resampler is made and blocks pass on in the size the device
        // delivered them.
        if (device_rate_ != kTargetRate) {
            auto created = FrameResampler::create(device_rate_);
            if (!created) return std::move(created).take_error();
            resampler_.emplace(std::move(*created));
        }
        while (true) {
            // The deadline is renewed for each chunk, so it measures silence on the channel and
            // not the length of a recording. An error means the channel closed, an empty value
            // that time ran out; both end the loop as a success.
            auto chunk = chunks_.recv_until(Clock::now() + timing_.chunk_timeout);
            if (!chunk) {
                logger()->info("Audio stream disconnected");
                return {};
            }
            if (!*chunk) {
                logger()->error("Audio stream timeout after {}ms - stream may be dead", whole_ms(timing_.chunk_timeout));
                return {};
            }
            auto* samples = std::get_if<AudioChunk::Samples>(&(*chunk)->value);
            if (samples == nullptr) continue;  // End: the next chunk at once

            if (auto blocks = to_blocks(samples->samples, [this](std::span<const float> b) { return on_block(b); });
                !blocks) {
                return blocks;
            }
            // Delivery comes before start_next because it is what brings active_threads_ back
            // down; in the other order a finished task would block the next one until another
            // chunk came.
            deliver_waiting_results(results_rx_, DeliveryForm::Recording, segmenter_.generation(), active_threads_,
                                    context_.recognition);
            start_next();

            // Takes every waiting command before the next chunk. An empty or closed command
            // channel merely ends this inner loop; the outer one ends by its chunks, a failure or
            // Shutdown.
            while (true) {
                auto command = commands_.try_recv();
                if (!command || !*command) break;
                auto handled = handle(std::move(**command));
                if (!handled) return std::move(handled).take_error();
                if (!*handled) return {};
            }
        }
    }

private:
    using BlockFn = std::function<utils::Result<void>(std::span<const float>)>;

    events::EventSink* sink() const { return context_.recognition.events.get(); }

    // Device samples to 16 kHz blocks, each handed to on_block in order.
    utils::Result<void> to_blocks(std::span<const float> samples, const BlockFn& on_block) {
        // The samples are already at the target rate.
        if (!resampler_) return on_block(samples);
        utils::Result<void> outcome;
        // The callback cannot stop the push, so the first failure is kept and the blocks after it
        // are skipped. An error of the resampler itself takes precedence.
        auto pushed = resampler_->push(samples, [&](std::span<const float> block) {
            if (outcome) outcome = on_block(block);
        });
        if (!pushed) return pushed;
        return outcome;
    }

    // The frame handler of the main loop.
    utils::Result<void> on_block(std::span<const float> block) {
        // The gate runs even between recordings, told by the flag that none is active. What it
        // lets through lands at the end of processed_samples_, and appended says how many samples
        // that was.
        auto gated = handle_frame(block, recording_active_, detector_, processed_samples_);
        if (!gated) return std::move(gated).take_error();
        if (!recording_active_) return {};
        // The live stream gets the block as it came, not the gated samples; the segmenter below
        // gets only what the gate added.
        if (use_streaming_channel_) {
            logger()->debug("[Streaming] Feeding frame: {} samples", block.size());
            if (router_) router_->feed(block);
        } else if (streaming_mode_) {
            // The tail the gate has just added: with 5000 samples held and 512 appended, the view
            // starts at 4488. It points into processed_samples_ and is dead once that vector grows
            // or is cleared.
            const std::span<const float> appended(processed_samples_.data() + processed_samples_.size() - gated->appended,
                                                  gated->appended);
            auto step = segmenter_.on_frame(gated->speech, appended);
            if (auto applied = apply_step(std::move(step), queue_, detector_, processed_samples_); !applied) {
                return applied;
            }
        }
        vad_status_.report(gated->speech, sink());
        return {};
    }

    // Stop's drain: the detector gate only.
    utils::Result<void> gate_only(std::span<const float> block) {
        // Passes true because Stop has already cleared recording_active_, yet the last audio still
        // belongs to the recording. The samples are only collected; neither the stream nor the
        // segmenter sees them.
        auto gated = handle_frame(block, true, detector_, processed_samples_);
        if (!gated) return std::move(gated).take_error();
        return {};
    }

    // Starts the oldest waiting task when no recognition thread runs.
    bool start_next() {
        // Keeps recognition to one counted thread at a time; tasks run in queue order.
        if (active_threads_ != 0 || queue_.empty()) return false;
        const RecognitionTask& oldest = queue_.tasks().front();
        // Noted before the task leaves the queue, since wait_for_tasks can no longer see its
        // samples afterwards. A partial counts as 0 and so does not lengthen that wait.
        running_final_samples_ = oldest.kind == RecognitionKind::Final ? oldest.samples.size() : 0;
        return start_next_task(queue_, active_threads_, results_tx_, context_.recognition, scene_id_);
    }

    // Answers false when the loop ends.
    utils::Result<bool> handle(Cmd command) {
        // An error from a handler is passed up and ends the loop, just as false does, but is
        // logged as a failure by run_consumer.
        return std::visit(
            [this](auto& cmd) -> utils::Result<bool> {
                using T = std::decay_t<decltype(cmd)>;
                if constexpr (std::is_same_v<T, Cmd::Start>) {
                    if (auto started = start(std::move(cmd.scene_id)); !started) return std::move(started).take_error();
                } else if constexpr (std::is_same_v<T, Cmd::Stop>) {
                    if (auto stopped = stop(cmd.reply); !stopped) return std::move(stopped).take_error();
                } else if constexpr (std::is_same_v<T, Cmd::Cancel>) {
                    if (auto cancelled = cancel(); !cancelled) return std::move(cancelled).take_error();
                } else if constexpr (std::is_same_v<T, Cmd::Shutdown>) {
                    // Unlike Stop and Cancel, Shutdown leaves the flag set.
                    paused_->store(true);
                    // A recognition that Stop gave up on still holds the services; it ends first.
                    if (!wait_for_recognition_threads(kShutdownRecognitionWait)) {
                        logger()->warn("[Capture] Shutting down with a recognition still running");
                    }
                    // run then returns, and the destructor closes and joins a stream that is still
                    // live.
                    return false;
                } else {
                    // Takes effect from the next block. The next Start overwrites it with the
                    // shared setting if that can be read.
                    streaming_mode_ = cmd.enabled;
                    logger()->info("Streaming mode set to: {}", streaming_mode_);
                }
                return true;
            },
            command.value);
    }

    // Runs fn on the preview text; skipped when it is missing or poisoned.
    template <class Fn>
    void with_preview(Fn&& fn) {
        if (!context_.recognition.preview_text) return;
        auto preview = context_.recognition.preview_text->lock();
        if (preview) fn(**preview);
    }

    // No detector counts as success; one that cannot be locked is an error that ends the loop.
    utils::Result<void> reset_detector() {
        if (!detector_) return {};
        auto guard = detector_->lock("voice detector");
        if (!guard) return std::move(guard).take_error();
        (**guard)->reset();
        return {};
    }

    // The detector is shared and outlives the recording, so a sensitivity changed during
    // segmenting has to be put back. When the segmenter returns none, the detector is left alone.
    utils::Result<void> lift_soft_limit(std::string_view reason) {
        if (auto normal = segmenter_.lift_soft_limit(reason)) return set_detector_sensitivity(detector_, *normal);
        return {};
    }

    void join_worker() {
        if (worker_.joinable()) worker_.join();
    }

    // Sends Cancel to a live stream and waits for its worker.
    void cancel_stream() {
        // Taking the sender out of the router leaves it nothing to feed through. The send result
        // is ignored because the worker may have ended already; the join below has no time limit.
        const auto log = logger();
        if (router_) {
            if (auto sender = router_->take()) {
                (void)sender->send(StreamCmd{StreamCmd::Cancel{}});
                log->info("[Capture] Cancel: sent Cancel command to stream router");
            }
        }
        if (worker_.joinable()) {
            worker_.join();
            log->info("[Capture] Cancel: stream worker thread joined");
        }
        router_.reset();
        log->info("[Capture] Cancel: stream router cleared");
    }

    void send_recording_stopped() {
        // Wall-clock time from Start to this call, not the length of the audio kept; 0 if no
        // recording was ever started.
        const double recording_secs =
            started_at_ ? std::chrono::duration<double>(Clock::now() - *started_at_).count() : 0.0;
        if (!sink()) return;
        (void)events::send(*sink(), "streaming-recording-stopped",
                           json::Object{{"pendingDurationSecs", json::Float{0.0, false}, {}},
                                        {"recordingDurationSecs", json::Float{recording_secs, false}, {}}});
    }

    utils::Result<void> start(std::string scene_id) {
        const auto log = logger();
        // A live stream of an earlier recording ends before the road is chosen again.
        if (router_ || worker_.joinable()) cancel_stream();
        paused_->store(false);
        processed_samples_.clear();
        recording_active_ = true;
        vad_status_.reset();
        segmenter_.reset();
        scene_id_ = std::move(scene_id);
        started_at_ = Clock::now();
        with_preview([](std::string& text) { text.clear(); });
        log->info("[Capture] 预览文本缓存已清空");
        if (auto reset = reset_detector(); !reset) return reset;
        // A thread left over from an earlier recording is no longer counted, so it cannot hold up
        // the first task of this one.
        active_threads_ = 0;
        queue_.clear();
        use_streaming_channel_ = false;
        // If the shared setting is absent or its lock fails, the mode last set stays.
        if (context_.streaming_mode) {
            if (auto mode = context_.streaming_mode->lock()) streaming_mode_ = **mode;
        }
        log->info("[Capture] streaming_mode from AppState: {}", streaming_mode_);
        // Needs scene_id_ set and use_streaming_channel_ false beforehand, because its early
        // returns leave both as they are.
        choose_road();
        log->info("[Capture] Recording started (streaming_mode: {}, use_streaming_channel: {}, scene: {})",
                  streaming_mode_, use_streaming_channel_, scene_id_);
        return {};
    }

    // Under the model-manager lock: the live stream when the model can
    // stream; its worker starts while the lock is held and waits for it.
    void choose_road() {
        // Every early return leaves use_streaming_channel_ false, so the recording falls back to
        // segments or plain collection, as streaming_mode_ says.
        const auto log = logger();
        const auto& services = context_.recognition.services;
        if (!services) {
            log->warn("[Capture] AppServices not available, cannot detect model capabilities");
            return;
        }
        auto guard = services->model_manager->lock("model manager");
        if (!guard || !**guard) return;
        const auto path = (**guard)->get_model_path_for_scene(scene_id_);
        if (!path) {
            log->info("[Capture] No GGUF model path found for scene {}, using segmented channel", scene_id_);
            return;
        }
        const auto capabilities = backends::gguf_capabilities::probe_gguf_capabilities(*path);
        // A model whose streaming support is unknown counts as one without it.
        use_streaming_channel_ = capabilities.supports_streaming.value_or(false);
        log->info("[Capture] Model capabilities detected: arch={}, streaming={}, path=\"{}\"",
                  capabilities.display_name(), use_streaming_channel_, *path);
        if (!use_streaming_channel_) {
            log->info("[Capture] Model does not support streaming, using segmented channel");
            router_.reset();
            return;
        }
        log->info("[Capture] Model supports streaming, will use streaming channel");
        router_ = std::make_shared<stream_router::StreamRouter>();
        // open() runs here, while the capture is built, so blocks fed before the worker gets going
        // wait in its queue. The worker holds its own copies and touches no member of the loop.
        worker_ = utils::spawn_thread("stream-worker", [models = services->model_manager, commands = router_->open(),
                                                        events = context_.recognition.events,
                                                        scene = scene_id_]() mutable {
            streaming::run_stream_worker(std::move(models), std::move(commands), std::move(events), std::move(scene));
        });
        log->info("[Capture] StreamRouter created and worker thread started for scene: {}", scene_id_);
    }

    // Ends the live stream; answers whether it gave a text (then the
    // preview text holds it).
    bool finish_stream() {
        const auto log = logger();
        log->info("[Capture] Stopping streaming transcription session");
        bool got_text = false;
        // There is no sender when the stream was already cancelled; the answer is then false and
        // Stop recognises the recording itself.
        if (auto sender = router_ ? router_->take() : std::nullopt) {
            auto [reply, answer] = stream_router::finalize_reply_channel();
            (void)sender->send(StreamCmd{StreamCmd::EndOfStream{std::move(reply)}});
            // Closes the queue behind EndOfStream, so the worker finds nothing more to wait for.
            sender.reset();
            auto finalized = answer.recv_until(Clock::now() + timing_.finalize_timeout);
            // Three layers are unwrapped in turn: an error if the reply sender went away, an empty
            // value on timeout, and an empty text if the stream produced none. Only the last star
            // reaches the string.
            if (!finalized || !*finalized) {
                log->error("[Capture] Stream finalize timeout: {}", finalized ? std::string(kTimedOutText) : finalized.error());
            } else if (!**finalized) {
                log->warn("[Capture] Stream finalized without text, recognising the recording once");
            } else {
                const std::string& text = ***finalized;
                log->info("[Capture] Stream finalized with text: {} chars", utils::char_count(text));
                with_preview([&](std::string& preview) {
                    preview = text;
                    log->info("[Capture] Updated preview_text to {} chars", utils::char_count(preview));
                });
                got_text = true;
            }
        }
        // finalize_timeout bounds the wait for the text alone; this join lasts until the worker
        // ends.
        if (worker_.joinable()) {
            worker_.join();
            log->info("[Capture] Stream worker thread joined");
        }
        router_.reset();
        return got_text;
    }

    // Stop's wait for the queued and running tasks, delivering their
    // results; the limit grows with the audio of the finals still to come.
    // Answers false when it ran out.
    bool wait_for_tasks() {
        const auto log = logger();
        // running_final_samples_ keeps its value after the task is done, so it counts only while a
        // thread is active.
        std::size_t final_samples = active_threads_ > 0 ? running_final_samples_ : 0;
        for (const RecognitionTask& task : queue_.tasks()) {
            if (task.kind == RecognitionKind::Final) final_samples += task.samples.size();
        }
        // With a factor of 2 and 160000 samples of finals at 16 kHz, 10 seconds of audio add 20
        // seconds to stop_wait. The limit is fixed here and not renewed by progress.
        const auto limit = timing_.stop_wait + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                                   timing_.final_wait_factor * seconds_of(final_samples)));
        const auto begin = Clock::now();
        auto last_progress = begin;
        while (true) {
            // The second pass finds active_threads_ raised, so start_next answers false and the
            // loop goes on to deliver results.
            if (start_next()) {
                log->info("[Stop] Started queued task, active_threads={}", active_threads_);
                continue;
            }
            deliver_waiting_results(results_rx_, DeliveryForm::StopWait, segmenter_.generation(), active_threads_,
                                    context_.recognition);
            if (queue_.empty() && active_threads_ == 0) {
                log->info("[Stop] All recognition tasks completed (queue empty, no active threads)");
                return true;
            }
            const auto now = Clock::now();
            // On timeout the queue and the running thread are left as they are; the caller passes
            // the outcome on as incomplete.
            if (now - begin >= limit) {
                log->warn("[Stop] Timeout waiting for recognition tasks: queue_size={}, active_threads={}",
                          queue_.size(), active_threads_);
                return false;
            }
            // Limits the progress line to one each half second, however often the poll wakes.
            if (now - last_progress >= std::chrono::milliseconds(500)) {
                log->info("[Stop] Waiting for tasks: queue_size={}, active_threads={}, elapsed={:.1f}s",
                          queue_.size(), active_threads_, std::chrono::duration<double>(now - begin).count());
                last_progress = now;
            }
            // Wakes as soon as a result comes in.
            auto result = results_rx_.recv_until(std::min(now + timing_.poll, begin + limit));
            // A result taken here is gone from the channel, so it must be delivered at once; the
            // sweep at the top of the loop would not see it.
            if (result && *result) {
                deliver_result(**result, DeliveryForm::StopWait, segmenter_.generation(), active_threads_,
                               context_.recognition);
            }
        }
    }

    // Ends the road first, then drains the device, then recognises once if no text came, and only
    // then replies. A failing step returns at once: no reply is sent and the loop ends.
    utils::Result<void> stop(const StopReplySender& reply) {
        const auto log = logger();
        recording_active_ = false;
        paused_->store(true);
        log->info("[Capture] Stop command received, streaming_mode: {}, use_streaming_channel: {}", streaming_mode_,
                  use_streaming_channel_);
        log->info("[Capture] processed_samples: {} samples ({:.2f}s), memory: ~{:.2f} MB", processed_samples_.size(),
                  seconds_of(processed_samples_.size()),
                  static_cast<double>(processed_samples_.size() * sizeof(float) / (1024 * 1024)));

        bool complete = true;
        // Without a text of either road the recording is recognised once,
        // after the drain, so that the preview text is not left empty.
        bool recognise_once = false;
        if (use_streaming_channel_) {
            recognise_once = !finish_stream();
            send_recording_stopped();
            log->info("[Capture] Streaming transcription stopped");
            if (auto lifted = lift_soft_limit("Stop (streaming)"); !lifted) return lifted;
        } else if (streaming_mode_) {
            // Waiting partials go first, so that the limited wait is spent on finals; the
            // segmenter's last open piece then joins the queue.
            queue_.drop_partials();
            if (auto task = segmenter_.stop()) queue_.push(std::move(*task));
            complete = wait_for_tasks();
            // The segments have carried this audio into tasks already, so the reply on this road
            // holds just what the drain adds below.
            processed_samples_.clear();
            send_recording_stopped();
            if (auto lifted = lift_soft_limit("Stop"); !lifted) return lifted;
        } else {
            recognise_once = true;
        }

        // The drain precedes the single recognition so that the recording's last words are part of
        // it.
        if (auto drained = drain(); !drained) return drained;
        if (recognise_once && !processed_samples_.empty()) {
            RecognitionTask task;
            // A copy, because the reply still hands out the samples themselves.
            task.samples = processed_samples_;
            // At 16 kHz, 48000 samples end at 3000 ms.
            task.end_ms = samples_to_ms(processed_samples_.size());
            task.segment_index = segmenter_.segment_index();
            task.version = segmenter_.version() + 1;
            task.kind = RecognitionKind::Final;
            task.generation = segmenter_.generation();
            log->info("[Capture] No text from the recording, recognising its {} samples once", task.samples.size());
            queue_.push(std::move(task));
            // The wait stands first so that it runs whatever complete holds.
            complete = wait_for_tasks() && complete;
        }

        (void)reply.send(StopReply{std::exchange(processed_samples_, {}), complete});
        paused_->store(false);
        // Comes after the reply, so the receiver does not wait for the new session.
        recreate_global_session();
        log->info("Recording stopped");
        return {};
    }

    // What the device still delivers, through the gate only; then the
    // resampler's remainder.
    utils::Result<void> drain() {
        const BlockFn gate = [this](std::span<const float> block) { return gate_only(block); };
        while (true) {
            // Each chunk renews the short deadline. The drain ends at a timeout, a closed channel
            // or an End, which the main loop would skip.
            auto chunk = chunks_.recv_until(Clock::now() + timing_.drain);
            if (!chunk || !*chunk) {
                logger()->debug("Timeout waiting for EndOfStream, proceeding with captured audio");
                break;
            }
            auto* samples = std::get_if<AudioChunk::Samples>(&(*chunk)->value);
            if (samples == nullptr) break;
            if (auto blocks = to_blocks(samples->samples, gate); !blocks) return blocks;
        }
        // The resampler may hold samples too few for a block; without the flush the recording
        // would lose its tail.
        if (!resampler_ || resampler_->waiting() == 0) return {};
        utils::Result<void> outcome;
        auto flushed = resampler_->flush([&](std::span<const float> block) {
            if (outcome) outcome = gate_only(block);
        });
        if (!flushed) return flushed;
        return outcome;
    }

    // The next recording starts on a fresh engine session.
    void recreate_global_session() {
        // Best effort: without services, a manager or a global model nothing happens, and a failed
        // recreation is ignored. It is the global model's session that is renewed, not the
        // scene's.
        const auto& services = context_.recognition.services;
        if (!services) return;
        auto guard = services->model_manager->lock("model manager");
        if (!guard || !**guard) return;
        auto model_id = (**guard)->get_global_asr_model();
        if (model_id && !model_id->empty()) (void)(**guard)->recreate_session(*model_id);
    }

    // Unlike Stop, waits for no recognition task, drains nothing and sends no samples back.
    utils::Result<void> cancel() {
        const auto log = logger();
        recording_active_ = false;
        paused_->store(true);
        log->info("[Capture] Cancel command received, discarding all audio data");
        with_preview([](std::string& text) { text.clear(); });
        if (auto lifted = lift_soft_limit("Cancel"); !lifted) return lifted;
        processed_samples_.clear();
        segmenter_.reset();
        // A recognition still running is not interrupted, merely no longer counted.
        active_threads_ = 0;
        queue_.clear();
        vad_status_.reset();
        // The reporter has just been reset, so the end of speech is sent directly to the sink.
        send_vad_status(sink(), false);
        send_recording_stopped();
        if (use_streaming_channel_) cancel_stream();
        paused_->store(false);
        log->info("Recording cancelled, all data discarded");
        return {};
    }

    const std::uint32_t device_rate_;
    const vad::SharedDetector detector_;
    ChunkReceiver& chunks_;
    CmdReceiver& commands_;
    const LoopContext context_;
    const PausedFlag paused_;
    const LoopTiming timing_;

    // Empty when the device already runs at the target rate.
    std::optional<FrameResampler> resampler_;
    ResultSender results_tx_;
    ResultReceiver results_rx_;
    PendingTaskQueue queue_;
    Segmenter segmenter_;
    VadStatusReporter vad_status_;
    // Gated audio of the current recording; Stop moves it into its reply.
    std::vector<float> processed_samples_;
    bool recording_active_ = false;
    bool streaming_mode_ = false;
    // Takes precedence over streaming_mode_ wherever both are set.
    bool use_streaming_channel_ = false;
    // Set together with worker_ in choose_road. The router must let go of its sender before
    // worker_ is joined.
    std::shared_ptr<stream_router::StreamRouter> router_;
    std::thread worker_;
    std::size_t active_threads_ = 0;
    std::size_t running_final_samples_ = 0;  // of the task on the recognition thread
    std::string scene_id_;
    std::optional<Clock::time_point> started_at_;
};

}  // namespace

// Owns both receivers for the whole run, which is what lets AudioLoop refer to them.
void run_consumer(std::uint32_t device_rate, vad::SharedDetector detector, ChunkReceiver chunks,
                  CmdReceiver commands, LoopContext context, PausedFlag paused, LoopTiming timing) {
    const auto log = logger();
    // The loop lives inside the try block, so its worker is joined before a handler logs. Errors
    // and exceptions end here in the log; the caller learns nothing of them.
    try {
        AudioLoop loop(device_rate, std::move(detector), chunks, commands, std::move(context), std::move(paused),
                       timing);
        if (auto ran = loop.run(); !ran) log->error("[Capture] Audio loop ended: {}", ran.error());
    } catch (const std::exception& error) {
        log->error("[Capture] Audio loop failed: {}", error.what());
    } catch (...) {
        log->error("[Capture] Audio loop failed");
    }
}

}  // namespace audio::capture
