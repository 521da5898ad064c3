#include "audio/capture.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "audio/silero.h"
#include "utils/log_target.h"

namespace audio::input {

std::string short_name(SampleFormat format) {
    const char letter = format.kind == SampleKind::Signed ? 'I' : format.kind == SampleKind::Unsigned ? 'U' : 'F';
    return letter + std::to_string(format.bits);
}

}  // namespace audio::input

namespace audio::capture {

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> logger() { return utils::log_target("audio::capture"); }

long long epoch_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

long long elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

float to_float(float sample) { return sample; }
float to_float(std::int32_t sample) { return static_cast<float>(sample) * (1.0f / 2147483648.0f); }
float to_float(std::int16_t sample) { return static_cast<float>(sample) * (1.0f / 32768.0f); }

// The input callback's state, owned by the stream.
class InputCallback {
public:
    InputCallback(ChunkSender chunks, PausedFlag paused, std::uint16_t channels)
        : chunks_(std::move(chunks)), paused_(std::move(paused)), channels_(channels) {}

    template <class S>
    void on_block(std::span<const S> block) {
        if (paused_->load(std::memory_order_relaxed)) {
            if (!end_sent_) {
                (void)chunks_.send(AudioChunk{AudioChunk::End{}});
                end_sent_ = true;
            }
            return;
        }
        end_sent_ = false;
        buffer_.clear();
        if (channels_ <= 1) {
            for (const S sample : block) buffer_.push_back(to_float(sample));
        } else {
            // Whole frames only: a trailing partial frame is dropped.
            const std::size_t frames = block.size() / channels_;
            for (std::size_t frame = 0; frame < frames; ++frame) {
                float sum = 0.0f;
                for (std::size_t channel = 0; channel < channels_; ++channel) {
                    sum += to_float(block[frame * channels_ + channel]);
                }
                buffer_.push_back(sum / static_cast<float>(channels_));
            }
        }
        if (!chunks_.send(AudioChunk{AudioChunk::Samples{buffer_}})) logger()->error("Failed to send samples");
    }

private:
    ChunkSender chunks_;
    PausedFlag paused_;
    std::uint16_t channels_;
    std::vector<float> buffer_;
    bool end_sent_ = false;
};

bool accepted(input::SampleFormat format) {
    return format == input::kF32 || format == input::kI32 || format == input::kI16;
}

// The capture worker: the device's stream, the start-up report, then the loop.
void run_worker(std::unique_ptr<input::InputDevice> device, ChunkSender chunk_tx, StartupSender startup,
                ChunkReceiver chunk_rx, CmdReceiver cmd_rx, vad::SharedDetector detector, const Consumer& loop) {
    const auto log = logger();
    const PausedFlag paused = make_paused();
    std::unique_ptr<input::InputStream> stream;
    std::uint32_t rate = 0;
    auto start_stream = [&]() -> utils::Result<void> {
        auto config = device->default_input_config();
        if (!config) return utils::fail("Failed to fetch preferred config: " + config.error());
        rate = config->sample_rate;
        const auto name = device->name();
        log->info("Using device: {}\nSample rate: {} (device native, no WASAPI clock change)\nChannels: {}\nFormat: {}",
                  name ? "\"" + *name + "\"" : name.error(), config->sample_rate, config->channels,
                  input::short_name(config->format));
        if (!accepted(config->format)) {
            return utils::fail("Unsupported sample format: " + input::short_name(config->format));
        }
        auto callback = std::make_shared<InputCallback>(chunk_tx, paused, config->channels);
        auto built = device->build_input_stream(
            {config->channels, config->sample_rate}, config->format,
            [callback](input::InterleavedBlock block) {
                std::visit([&](auto samples) { callback->on_block(samples); }, block);
            },
            [](const std::string& error) { logger()->error("Stream error: {}", error); });
        if (!built) return utils::fail("Failed to build input stream: " + built.error());
        stream = std::move(*built);
        if (auto played = stream->play(); !played) {
            return utils::fail("Failed to start microphone stream: " + played.error());
        }
        return {};
    };
    if (auto started = start_stream(); !started) {
        log->error("{}", started.error());
        (void)startup.send(std::move(started));
        return;
    }
    (void)startup.send({});
    loop(rate, std::move(detector), std::move(chunk_rx), std::move(cmd_rx), paused);
    stream.reset();
}

}  // namespace

Consumer consumer_of(LoopContext context, LoopTiming timing) {
    return [context = std::move(context), timing](std::uint32_t rate, vad::SharedDetector detector,
                                                  ChunkReceiver chunks, CmdReceiver commands, PausedFlag paused) {
        run_consumer(rate, std::move(detector), std::move(chunks), std::move(commands), context, std::move(paused),
                     timing);
    };
}

utils::Result<std::unique_ptr<vad::VoiceActivityDetector>> make_silero_detector(const std::string& model_path) {
    auto silero = silero::SileroVad::create(model_path, 0.5f, 0.35f);
    if (!silero) return std::move(silero).take_error();
    return std::unique_ptr<vad::VoiceActivityDetector>(std::make_unique<vad::SmoothedVad>(std::move(*silero)));
}

AudioCapture::AudioCapture(std::shared_ptr<input::InputHost> host, Consumer loop, vad::SharedDetector detector)
    : host_(std::move(host)), loop_(std::move(loop)), vad_(std::move(detector)) {}

AudioCapture::~AudioCapture() { (void)close(); }

utils::Result<std::unique_ptr<AudioCapture>> AudioCapture::create(std::shared_ptr<input::InputHost> host,
                                                                 Consumer loop, const std::string& model_path,
                                                                 const DetectorFactory& make_detector) {
    const auto log = logger();
    const auto begin = Clock::now();
    log->info("[TIMING] [Capture] AudioCapture::new() 入口 - at: {}ms (from start: 0ms)", epoch_ms());
    const auto vad_begin = Clock::now();
    auto detector = make_detector ? make_detector(model_path) : make_silero_detector(model_path);
    if (!detector) return utils::fail("Failed to create SileroVad: " + detector.error());
    log->info("[TIMING] [Capture] SileroVad::new() 完成 - elapsed: {}ms (vad初始化耗时: {}ms)", elapsed_ms(begin),
              elapsed_ms(vad_begin));
    auto shared = std::make_shared<locks::Mutex<std::unique_ptr<vad::VoiceActivityDetector>>>(std::move(*detector));
    std::unique_ptr<AudioCapture> capture(new AudioCapture(std::move(host), std::move(loop), std::move(shared)));
    log->info("[TIMING] [Capture] AudioCapture::new() 完成 - elapsed: {}ms", elapsed_ms(begin));
    return capture;
}

utils::Result<void> AudioCapture::open() {
    const auto log = logger();
    const auto begin = Clock::now();
    log->info("[TIMING] [Capture] AudioCapture::open() 入口 - at: {}ms (from start: 0ms)", epoch_ms());
    if (worker_) {
        log->info("[TIMING] [Capture] open() 已打开，跳过 - elapsed: 0ms");
        return {};
    }
    auto [chunk_tx, chunk_rx] = chunk_channel();
    auto [cmd_tx, cmd_rx] = command_channel();
    auto [startup_tx, startup_rx] = startup_channel();
    auto device = host_ ? host_->default_input_device() : nullptr;
    if (!device) return utils::fail("No input device found");
    log->info("[TIMING] [Capture] 获取默认音频设备 - elapsed: {}ms", elapsed_ms(begin));

    std::thread worker;
    try {
        worker = std::thread([device = std::move(device), chunk_tx = std::move(chunk_tx),
                              startup_tx = std::move(startup_tx), chunk_rx = std::move(chunk_rx),
                              cmd_rx = std::move(cmd_rx), detector = vad_, loop = loop_]() mutable {
            run_worker(std::move(device), std::move(chunk_tx), std::move(startup_tx), std::move(chunk_rx),
                       std::move(cmd_rx), std::move(detector), loop);
        });
    } catch (const std::system_error& error) {
        return utils::fail("Failed to initialize microphone worker: " + error.code().message());
    }
    auto report = startup_rx.recv();
    if (!report) {
        worker.join();
        return utils::fail("Failed to initialize microphone worker: " + report.error());
    }
    if (!*report) {
        worker.join();
        return std::move(*report).take_error();
    }
    cmd_tx_ = std::move(cmd_tx);
    worker_ = std::move(worker);
    log->info("[TIMING] [Capture] AudioCapture::open() 完成 - elapsed: {}ms", elapsed_ms(begin));
    return {};
}

utils::Result<void> AudioCapture::start(const std::string& scene_id) {
    const auto log = logger();
    const auto begin = Clock::now();
    log->info("[TIMING] [Capture] AudioCapture::start() 入口 - at: {}ms (from start: 0ms)", epoch_ms());
    if (cmd_tx_) {
        if (auto sent = cmd_tx_->send(Cmd{Cmd::Start{scene_id}}); !sent) return sent;
    }
    log->info("[TIMING] [Capture] AudioCapture::start() 完成 - elapsed: {}ms", elapsed_ms(begin));
    return {};
}

utils::Result<StopReply> AudioCapture::stop() {
    // Nobody could answer a closed handle.
    if (!cmd_tx_) return StopReply{};
    auto [reply_tx, reply_rx] = stop_reply_channel();
    if (auto sent = cmd_tx_->send(Cmd{Cmd::Stop{std::move(reply_tx)}}); !sent) return std::move(sent).take_error();
    auto reply = reply_rx.recv();
    if (!reply) return std::move(reply).take_error();
    return std::move(*reply);
}

utils::Result<void> AudioCapture::close() {
    if (auto sender = std::exchange(cmd_tx_, std::nullopt)) (void)sender->send(Cmd{Cmd::Shutdown{}});
    if (auto worker = std::exchange(worker_, std::nullopt); worker && worker->joinable()) {
        // The last owner of the handle can be its own loop's thread.
        if (worker->get_id() == std::this_thread::get_id()) {
            worker->detach();
        } else {
            worker->join();
        }
    }
    return {};
}

}  // namespace audio::capture
