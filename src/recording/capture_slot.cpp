#include "recording/capture_slot.h"

#include <spdlog/spdlog.h>

#include <utility>

#include "app/recognition_context.h"
#include "paths/paths.h"

namespace recording {

namespace {

// The recording routines log as the program's top-level module.
std::shared_ptr<spdlog::logger> logger() { return spdlog::default_logger(); }

// The audio loop over the handle. The capture lives in the state, so its
// loop holds the application only while a worker runs it: the state and
// its capture do not keep each other alive.
audio::capture::Consumer loop_over(const app::AppHandle& handle) {
    struct WeakHandle {
        std::weak_ptr<app::AppState> state;
        std::weak_ptr<config::AppServices> services;
        std::weak_ptr<commands::performance::PerformanceState> performance;
        std::weak_ptr<commands::performance::LlmPerformanceState> llm_performance;
        std::weak_ptr<events::EventSink> events;
    };
    WeakHandle weak{handle.state, handle.services, handle.performance, handle.llm_performance, handle.events};
    return [weak](std::uint32_t rate, audio::vad::SharedDetector detector, audio::capture::ChunkReceiver chunks,
                  audio::capture::CmdReceiver commands, audio::capture::PausedFlag paused) {
        const app::AppHandle running{weak.state.lock(), weak.services.lock(), weak.performance.lock(),
                                     weak.llm_performance.lock(), weak.events.lock()};
        audio::capture::run_consumer(rate, std::move(detector), std::move(chunks), std::move(commands),
                                     app::loop_context(running), std::move(paused));
    };
}

}  // namespace

utils::Result<std::filesystem::path> vad_model_path() {
    auto path = paths::resolve_resource_path(kSileroModelResource);
    if (!path) return path;
    logger()->info("VAD model path: \"{}\"", path->string());
    return path;
}

utils::Result<std::shared_ptr<audio::capture::AudioCapture>> new_capture(const app::AppHandle& handle,
                                                                        const std::filesystem::path& model_path) {
    const audio::capture::CaptureSetup setup = handle.capture ? *handle.capture : audio::capture::CaptureSetup{};
    auto loop = setup.loop ? setup.loop : loop_over(handle);
    auto created = audio::capture::AudioCapture::create(setup.host, std::move(loop), model_path.string(),
                                                        setup.make_detector);
    if (!created) return utils::fail("Failed to create AudioCapture: " + created.error());
    return std::shared_ptr<audio::capture::AudioCapture>(std::move(*created));
}

utils::Result<void> preinit_audio_capture_internal(const app::AppHandle& handle) {
    const auto log = logger();
    log->info("Pre-initializing audio capture (loading VAD model only)...");
    auto path = vad_model_path();
    if (!path) return std::move(path).take_error();
    if (!handle.state) return {};
    {
        auto slot = handle.state->audio_capture.lock();
        if (!slot) return std::move(slot).take_error();
        if (**slot) {
            log->info("Audio capture already initialized, skipping preinit");
            return {};
        }
        auto capture = new_capture(handle, *path);
        if (!capture) return std::move(capture).take_error();
        **slot = std::move(*capture);
        log->info("Audio capture pre-initialized successfully (VAD model loaded)");
    }
    // The audio library's device scan, off the first recording's path; the
    // capture lock is free meanwhile (a recording started now waits on the
    // host for the same scan).
    if (handle.capture && handle.capture->host) handle.capture->host->prepare();
    return {};
}

}  // namespace recording
