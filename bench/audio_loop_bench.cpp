// The audio loop's cost per 32-ms block of a 48 kHz device: resampling to
// 16 kHz, the voice detector (SmoothedVad over SileroVad on the shipped
// model) and the segmenter with its task copies, over a spoken sentence
// (espeak-ng) between pauses.
//
// Two scenarios, each repeated --runs times:
//   idle:  the blocks one after the other, as fast as they go;
//   load:  the blocks paced in real time (one chunk every 32 ms) while a
//          full-size random-weight sensevoice model recognises 10 s of
//          audio after 10 s on another thread, with the engine's own thread
//          count (--engine-threads, 0 = the session default).
// Per run: the block time's median, 99th percentile and maximum; under load
// also the latest a block finished after its chunk arrived (lag) and the
// blocks that missed their 32 ms.
// A third scenario, stop: the whole loop (run_consumer) records an
// utterance of --utterance seconds paced in real time, recognised in
// segments on the same model as the global speech model; per run the time
// from Stop to its answer, when the preview text holds the final.
//
//   audio_loop_bench [--runs N] [--seconds S] [--engine-threads T] [--type q8_0|f16] [--utterance S]
//                    [--only stop]
#include <soxr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_loop.h"
#include "audio/frame_handler.h"
#include "audio/frame_resampler.h"
#include "audio/segmenter.h"
#include "audio/vad.h"
#include "services/install.h"
#include "support/amplitude_detector.h"
#include "support/gguf_writer.h"
#include "support/sensevoice_fixture.h"
#include "support/voice_fixture.h"
#include "tonvera/model.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kDeviceRate = 48000;
constexpr std::size_t kChunk = kDeviceRate * 32 / 1000;
constexpr double kBlockMs = 32.0;

[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::exit(1);
}

double ms_since(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// A sentence between pauses, at 48 kHz, at least `seconds` long.
std::vector<float> device_audio(double seconds) {
    auto at16k = test_support::spoken_with_pauses(
        "Dictation keeps listening while the recogniser works on what was said.", 1, seconds);
    if (!at16k) die(at16k.error());
    std::vector<float> out(at16k->size() * 3 + 64);
    std::size_t used = 0;
    std::size_t made = 0;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    if (soxr_oneshot(16000, kDeviceRate, 1, at16k->data(), at16k->size(), &used, out.data(), out.size(), &made,
                     nullptr, &quality, nullptr) != nullptr) {
        die("soxr_oneshot failed");
    }
    out.resize(made);
    return out;
}

audio::vad::SharedDetector detector() {
    auto vad = test_support::shipped_voice_detector();
    if (!vad) die(vad.error());
    return std::make_shared<locks::Mutex<std::unique_ptr<audio::vad::VoiceActivityDetector>>>(std::move(*vad));
}

struct RunFigures {
    double median_ms = 0;
    double p99_ms = 0;
    double max_ms = 0;
    double max_lag_ms = 0;
    std::size_t missed = 0;
    std::size_t blocks = 0;
    std::size_t tasks = 0;
};

double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
    return values[at];
}

// One pass of the audio through the loop's per-block work; paced: each
// chunk waits for its arrival time.
RunFigures run_loop(const std::vector<float>& audio, const audio::vad::SharedDetector& vad, bool paced) {
    auto resampler = audio::capture::FrameResampler::create(kDeviceRate);
    if (!resampler) die(resampler.error());
    (**vad->lock())->reset();
    audio::capture::Segmenter segmenter;
    segmenter.reset();
    audio::capture::PendingTaskQueue queue;
    audio::capture::VadStatusReporter status;
    std::vector<float> processed;
    RunFigures figures;
    std::vector<double> block_ms;
    std::vector<double> lags;

    const auto on_block = [&](std::span<const float> block) {
        auto gated = audio::capture::handle_frame(block, true, vad, processed);
        if (!gated) die(gated.error());
        auto step = segmenter.on_frame(gated->speech, std::span<const float>(processed).last(gated->appended));
        figures.tasks += step.tasks.size();
        if (auto applied = audio::capture::apply_step(std::move(step), queue, vad, processed); !applied) {
            die(applied.error());
        }
        status.report(gated->speech, nullptr);
        // The recognition thread takes one task at a time.
        (void)queue.take_oldest();
        ++figures.blocks;
    };

    const auto start = Clock::now();
    for (std::size_t at = 0; at + kChunk <= audio.size(); at += kChunk) {
        const auto arrival = start + std::chrono::microseconds(static_cast<long>(at / kChunk * 32000 + 32000));
        if (paced) std::this_thread::sleep_until(arrival);
        const auto begun = Clock::now();
        if (auto pushed = resampler->push(std::span(audio).subspan(at, kChunk), on_block); !pushed) {
            die(pushed.error());
        }
        block_ms.push_back(ms_since(begun));
        if (paced) lags.push_back(ms_since(arrival));
    }
    figures.median_ms = percentile(block_ms, 0.5);
    figures.p99_ms = percentile(block_ms, 0.99);
    figures.max_ms = percentile(block_ms, 1.0);
    if (paced) {
        figures.max_lag_ms = percentile(lags, 1.0);
        figures.missed = static_cast<std::size_t>(std::count_if(lags.begin(), lags.end(), [](double lag) {
            return lag > kBlockMs;
        }));
    }
    return figures;
}

// Recognises 10 s of audio over and over until stopped.
class EngineLoad {
public:
    EngineLoad(const std::string& path, int threads) {
        auto model = tonvera::model::Model::load_with(path, {.gpu_device = 0, .backend = tonvera::types::Backend::Cpu});
        if (!model) die("model load failed: " + model.error().display());
        auto session = model->session(threads);
        if (!session) die("session failed: " + session.error().display());
        session_ = std::make_unique<tonvera::session::Session>(std::move(session).value());
        thread_ = std::thread([this] {
            const std::vector<float> pcm = test_support::random_values(160000, 7, 0.2f);
            while (!stop_.load()) {
                auto run = session_->run(pcm, {});
                if (!run) die("recognition failed: " + run.error().display());
                ++runs_;
            }
        });
    }
    ~EngineLoad() {
        stop_.store(true);
        thread_.join();
    }
    int runs() const { return runs_.load(); }

private:
    std::unique_ptr<tonvera::session::Session> session_;
    std::atomic<bool> stop_{false};
    std::atomic<int> runs_{0};
    std::thread thread_;
};

// The loop over the model as the global speech model: Start, the
// utterance in real time, Stop; the milliseconds from Stop to its answer.
class StopToPreview {
public:
    explicit StopToPreview(const std::string& path) {
        auto preset = presets::ModelPreset::asr_preset({.id = "bench", .name = "bench"});
        preset.path = path;
        (*services_->settings->lock())->global_model_config.asr_model = {"bench", std::nullopt};
        model_manager::install_model_manager(
            *services_, {.loader = {}, .clock = {}, .sources = {
                .scan = [preset] { return std::vector<presets::ModelPreset>{preset}; },
                .catalogue = [] { return std::vector<presets::ModelPreset>{}; },
                .model_path = {}}});
        audio::capture::LoopContext context;
        context.recognition.services = services_;
        context.recognition.preview_text = preview_;
        context.streaming_mode = std::make_shared<locks::Mutex<bool>>(true);
        auto detector = std::make_shared<locks::Mutex<std::unique_ptr<audio::vad::VoiceActivityDetector>>>(
            std::make_unique<test_support::AmplitudeDetector>());
        auto [chunk_tx, chunk_rx] = audio::capture::chunk_channel();
        auto [cmd_tx, cmd_rx] = audio::capture::command_channel();
        chunks_ = chunk_tx;
        commands_ = cmd_tx;
        loop_ = std::thread(audio::capture::run_consumer, kDeviceRate, detector, std::move(chunk_rx),
                            std::move(cmd_rx), std::move(context), audio::capture::make_paused(),
                            audio::capture::LoopTiming{});
    }
    ~StopToPreview() {
        (void)commands_.send({audio::capture::Cmd::Shutdown{}});
        (void)chunks_.send({audio::capture::AudioChunk::Samples{std::vector<float>(kChunk)}});
        loop_.join();
    }

    double record(const std::vector<float>& utterance) {
        using audio::capture::AudioChunk;
        using audio::capture::Cmd;
        const std::vector<float> silent(kChunk, 0.0f);
        (void)commands_.send({Cmd::Start{"bench"}});
        (void)chunks_.send({AudioChunk::Samples{silent}});
        const auto start = Clock::now();
        for (std::size_t at = 0; at + kChunk <= utterance.size(); at += kChunk) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<long>(at / kChunk * 32000)));
            (void)chunks_.send({AudioChunk::Samples{{utterance.begin() + static_cast<long>(at),
                                                     utterance.begin() + static_cast<long>(at + kChunk)}}});
        }
        auto [reply, answer] = audio::capture::stop_reply_channel();
        const auto stopped = Clock::now();
        (void)commands_.send({Cmd::Stop{std::move(reply)}});
        (void)chunks_.send({AudioChunk::Samples{silent}});
        (void)chunks_.send({AudioChunk::End{}});
        auto got = answer.recv();
        const double ms = ms_since(stopped);
        if (!got) die("Stop was not answered: " + got.error());
        if (!got->complete) die("recognition did not finish");
        return ms;
    }

private:
    std::shared_ptr<config::AppServices> services_ = std::make_shared<config::AppServices>();
    std::shared_ptr<locks::Mutex<std::string>> preview_ = std::make_shared<locks::Mutex<std::string>>();
    audio::capture::ChunkSender chunks_;
    audio::capture::CmdSender commands_;
    std::thread loop_;
};

void print_row(const char* scenario, int run, const RunFigures& f, bool paced) {
    std::printf("| %s | %d | %zu | %zu | %.3f | %.3f | %.3f |", scenario, run, f.blocks, f.tasks, f.median_ms,
                f.p99_ms, f.max_ms);
    if (paced) {
        std::printf(" %.2f | %zu |\n", f.max_lag_ms, f.missed);
    } else {
        std::printf(" - | - |\n");
    }
    std::fflush(stdout);
}

void summary(const char* scenario, const std::vector<RunFigures>& runs) {
    std::vector<double> medians;
    std::vector<double> p99s;
    for (const RunFigures& f : runs) {
        medians.push_back(f.median_ms);
        p99s.push_back(f.p99_ms);
    }
    std::printf("%s: block median ms min %.3f / median %.3f; p99 ms min %.3f / median %.3f\n", scenario,
                percentile(medians, 0), percentile(medians, 0.5), percentile(p99s, 0), percentile(p99s, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    double seconds = 20;
    int engine_threads = 0;
    std::string type = "q8_0";
    double utterance_s = 10;
    bool stop_only = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1.0, std::atof(argv[i + 1]));
        if (std::strcmp(argv[i], "--engine-threads") == 0) engine_threads = std::max(0, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--type") == 0) type = argv[i + 1];
        if (std::strcmp(argv[i], "--utterance") == 0) utterance_s = std::max(1.0, std::atof(argv[i + 1]));
        if (std::strcmp(argv[i], "--only") == 0) stop_only = std::strcmp(argv[i + 1], "stop") == 0;
    }
    const std::string path = test_support::temp_path("sensevoice-" + type + ".gguf");
    if (!test_support::write_full_sensevoice(path, type == "f16" ? GGML_TYPE_F16 : GGML_TYPE_Q8_0)) {
        die("cannot write " + path);
    }
    std::vector<RunFigures> idle;
    std::vector<RunFigures> loaded;
    int recognitions = 0;
    if (!stop_only) {
        const std::vector<float> audio = device_audio(seconds);
        const auto vad = detector();
        std::printf("| scenario | run | blocks | tasks | block median ms | p99 ms | max ms | max lag ms | missed |\n"
                    "|---|---|---|---|---|---|---|---|---|\n");
        for (int run = 0; run < runs; ++run) {
            idle.push_back(run_loop(audio, vad, false));
            print_row("idle", run + 1, idle.back(), false);
        }
        EngineLoad load(path, engine_threads);
        std::this_thread::sleep_for(std::chrono::seconds(2));  // the engine is busy
        for (int run = 0; run < runs; ++run) {
            loaded.push_back(run_loop(audio, vad, true));
            print_row("load", run + 1, loaded.back(), true);
        }
        recognitions = load.runs();
    }

    {
        // Speech-loud noise throughout: one segment, partials while it grows.
        const std::vector<float> utterance =
            test_support::random_values(static_cast<std::size_t>(utterance_s * kDeviceRate), 11, 0.2f);
        StopToPreview stop(path);
        std::printf("stop: warm-up (model load) %.1f ms\n", stop.record(utterance));
        std::vector<double> stop_ms;
        for (int run = 0; run < runs; ++run) {
            stop_ms.push_back(stop.record(utterance));
            std::printf("| stop | %d | %.0f s utterance | Stop to preview %.1f ms |\n", run + 1, utterance_s,
                        stop_ms.back());
            std::fflush(stdout);
        }
        std::printf("stop: Stop to preview ms min %.1f / median %.1f\n", percentile(stop_ms, 0),
                    percentile(stop_ms, 0.5));
    }

    if (stop_only) return 0;
    summary("idle", idle);
    summary("load", loaded);
    std::printf("load: %d recognitions of 10 s ran meanwhile (engine threads %s)\n", recognitions,
                engine_threads > 0 ? std::to_string(engine_threads).c_str() : "default");
    return 0;
}
