/*
 * Runs speech recognition on one loaded model and one engine session that all callers share.
 * new_with_config checks the file, probes its capabilities, loads the model, opens a session and
 * hands all of it to the back end. A transcribe call turns its parameters into engine options,
 * runs the engine under the session lock, then adds the audio length to a running total after the
 * lock is gone. When that total reaches the threshold, the same call replaces the session through
 * recreate_session. with_stream takes the same lock, so streams and transcriptions run one after
 * another.
 */
#include "backends/tonvera_backend.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tonvera/backend.h"
#include "tonvera/logging.h"
#include "utils/text.h"

namespace backends::tonvera {

namespace {

namespace engine = ::tonvera;
using gguf_capabilities::GgufCapabilities;

// Sample counts are divided by this to give audio time, so input has to be mono at this rate:
// 48,000 samples count as 3,000 ms.
constexpr std::uint64_t kSamplesPerMs = 16;  // 16 kHz

// The enumerator's numeric value is the index, so the names must stay in the enum's order, and a
// new enumerator needs a name here before it is logged.
std::string_view backend_name(engine::types::Backend backend) {
    static constexpr std::array<std::string_view, 6> names = {"Auto", "Cpu", "CpuAccel", "Metal", "Vulkan", "Cuda"};
    return names[static_cast<std::size_t>(backend)];
}

std::string_view itn_name(engine::types::Itn itn) {
    static constexpr std::array<std::string_view, 3> names = {"Default", "Off", "On"};
    return names[static_cast<std::size_t>(itn)];
}

// An unknown capability is logged as false, the same as a known no.
bool flag(const std::optional<bool>& value) { return value.value_or(false); }

// Whole milliseconds, with the fraction cut off: 10.9 ms gives 10. A clock that steps backwards,
// as a caller's own clock may, gives 0 rather than a huge unsigned number.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

void init_tonvera_backend() {
    spdlog::info("[Tonvera] Initializing native backend...");
    // Logging is hooked up first, so that what the engine reports while its back ends start can
    // reach the application log.
    engine::logging::init_logging();
    // A failure here is only logged, and the function returns without listing devices; the caller
    // gets no error.
    if (engine::Result<void> started = engine::backend::init_backends_default(); !started) {
        spdlog::warn("[Tonvera] Failed to initialize backends: {}", started.error().display());
        spdlog::warn("[Tonvera] GPU acceleration may not be available. Models will fall back to CPU.");
        return;
    }
    const std::vector<engine::backend::Device> devices = engine::backend::devices();
    // The strings are built only when the info level is on, since they serve nothing but this log
    // line.
    if (spdlog::should_log(spdlog::level::info)) {
        std::vector<std::string> described;
        for (const engine::backend::Device& device : devices) {
            described.push_back(fmt::format("{} ({})", device.name, device.kind));
        }
        spdlog::info("[Tonvera] Backend initialized with {} compute device(s): [{}]", devices.size(),
                     fmt::join(described, ", "));
    }
    for (const engine::backend::Device& device : devices) {
        // The shift by 20 divides bytes by 1,048,576, so 8,589,934,592 is shown as 8192. A device
        // without an index shows "-", and one without a description shows its name again.
        spdlog::debug("[Tonvera] Device {}: index={} kind={} name={} vram={}MB", device.name,
                      device.index ? std::to_string(*device.index) : std::string("-"), device.kind,
                      device.description.empty() ? device.name : device.description, device.memory_total >> 20);
    }
}

int recognition_threads(unsigned hardware) {
    // Must come before the subtraction: with 0, hardware - 1 would wrap to the largest unsigned
    // value and the cap would turn it into 8 threads. Otherwise 4 cores give 3 and 16 give 8.
    if (hardware <= 1) return 0;
    return static_cast<int>(std::min(hardware - 1, 8u));
}

int session_threads(const char* forced, unsigned hardware) {
    if (forced != nullptr) {
        char* end = nullptr;
        const long n = std::strtol(forced, &end, 10);
        // The whole string has to be a number from 1 to 256. An empty string leaves end at forced,
        // "4x" leaves end on the x, and "300" is out of range; each falls through to the hardware
        // rule instead of failing.
        if (end != forced && *end == '\0' && n >= 1 && n <= 256) return static_cast<int>(n);
    }
    return recognition_threads(hardware);
}

std::optional<std::string> engine_language(std::string_view language, const GgufCapabilities& capabilities) {
    if (language.empty() || language == "auto") return std::nullopt;
    // Tested before the Chinese codes, so a model with one language gets no language even for
    // "zh-Hans". A model whose list is unknown skips this test and is passed the requested code.
    if (capabilities.languages && capabilities.languages->size() == 1) return std::nullopt;
    if (language == "zh-Hans" || language == "zh-Hant") return "zh";
    return std::string(language);
}

engine::types::Itn engine_itn(const GgufCapabilities& capabilities) {
    return capabilities.architecture == "sensevoice" ? engine::types::Itn::On : engine::types::Itn::Default;
}

utils::Result<engine::session::RunOptions> engine_run_options(const TranscribeParams& params,
                                                             const GgufCapabilities& capabilities) {
    engine::session::RunOptions options;
    options.language = engine_language(params.language, capabilities);
    options.itn = engine_itn(capabilities);
    if (params.translate) {
        // A model whose translation support is unknown is treated as one that cannot translate, so
        // the request fails instead of coming back untranslated.
        if (!capabilities.supports_translation.value_or(false)) {
            return utils::fail("Translation is not supported by this model");
        }
        options.task = 1;
    }
    // For other architectures a prompt is dropped without an error, and an empty prompt counts as
    // none.
    if (params.initial_prompt && !params.initial_prompt->empty() && capabilities.architecture == "whisper") {
        engine::family::Whisper whisper;
        whisper.initial_prompt = params.initial_prompt;
        options.extension = whisper;
    }
    return options;
}

// The session member is declared after the model, so it is destroyed before the model it was
// opened from.
TonveraBackend::TonveraBackend(GgufCapabilities capabilities, engine::model::Model model,
                               engine::session::Session session, SettingsHandle settings,
                               std::uint64_t estimated_memory_mb, Clock clock)
    : capabilities_(std::move(capabilities)),
      model_(std::move(model)),
      session_(std::move(session)),
      settings_(std::move(settings)),
      estimated_memory_mb_(estimated_memory_mb),
      clock_(std::move(clock)) {}

utils::Result<std::unique_ptr<TonveraBackend>> TonveraBackend::new_with_config(
    const std::filesystem::path& model_path, SettingsHandle settings, engine::types::Backend backend,
    std::int32_t gpu_device, Clock clock) {
    spdlog::info("[TonveraBackend] Creating with config, model_path: {}, backend: {}, gpu_device: {}",
                 model_path.string(), backend_name(backend), gpu_device);

    // With an error_code the file system calls report failures here instead of throwing. A path
    // whose status cannot be read, for instance for lack of permission, is reported as not found
    // as well.
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(model_path, error);
    if (error || !std::filesystem::exists(status)) {
        const std::string message = fmt::format("Model file not found: {}", model_path.string());
        spdlog::warn("[TonveraBackend] {}", message);
        return utils::fail(message);
    }

    // Probed before the load, so the log names the architecture even when the load then fails.
    GgufCapabilities capabilities = gguf_capabilities::probe_gguf_capabilities(model_path);
    spdlog::info("[TonveraBackend] Detected architecture: {}, streaming: {}, translation: {}",
                 capabilities.display_name(), flag(capabilities.supports_streaming),
                 flag(capabilities.supports_translation));

    // Failing to read the size does not stop the load; the estimate is then 0. The size is cut to
    // whole MiB before the factor is applied: 512.9 MiB counts as 512, and 512 times 1.1 gives
    // 563.
    const std::uintmax_t size = std::filesystem::file_size(model_path, error);
    const std::uint64_t size_mb = error ? 0 : static_cast<std::uint64_t>(size) >> 20;
    const auto estimated_memory_mb = static_cast<std::uint64_t>(static_cast<double>(size_mb) * 1.1);
    spdlog::debug("[TonveraBackend] Estimated memory: {} MB (file size: {} MB)", estimated_memory_mb, size_mb);
    spdlog::info("[TonveraBackend] Estimated memory usage: {} MB", estimated_memory_mb);

    spdlog::info("[TonveraBackend] Loading model with options: backend={}, gpu_device={}", backend_name(backend),
                 gpu_device);
    engine::Result<engine::model::Model> model =
        engine::model::Model::load_with(model_path, {.gpu_device = gpu_device, .backend = backend});
    if (!model) {
        const std::string reason = model.error().display();
        spdlog::warn("[TonveraBackend] Model load failed: {}", reason);
        return utils::fail("Failed to load GGUF model: " + reason);
    }
    spdlog::info("[TonveraBackend] Model loaded successfully");

    // The thread count is worked out again for each session, here and in recreate_session; both
    // must use the same rule, or a replaced session would run with a different number of threads.
    engine::Result<engine::session::Session> session =
        model->session(session_threads(std::getenv("TILOMA_TEST_THREADS"), std::thread::hardware_concurrency()));
    if (!session) {
        const std::string reason = session.error().display();
        spdlog::warn("[TonveraBackend] Session creation failed: {}", reason);
        return utils::fail("Failed to create session: " + reason);
    }
    spdlog::info("[TonveraBackend] Session created successfully");
    // The constructor stores the clock as it is and transcribe calls it without a check, so an
    // empty one has to be replaced here.
    if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
    // The constructor is private, which std::make_unique cannot reach, hence the plain new handed
    // straight to the unique_ptr.
    std::unique_ptr<TonveraBackend> created(new TonveraBackend(std::move(capabilities), std::move(model).value(),
                                                               std::move(session).value(), std::move(settings),
                                                               estimated_memory_mb, std::move(clock)));
    spdlog::info("[TonveraBackend] Backend initialized successfully");
    return created;
}

TonveraBackend::~TonveraBackend() { spdlog::info("[TonveraBackend] Dropping backend, releasing resources"); }

utils::Result<TranscribeResult> TonveraBackend::transcribe(std::span<const float> samples,
                                                           const TranscribeParams& params) {
    // Comes before the options are built, so empty audio succeeds with an empty result even when
    // the request asks for a translation the model cannot do.
    if (samples.empty()) {
        spdlog::debug("[TonveraBackend] Empty audio, returning empty result");
        return TranscribeResult{};
    }
    spdlog::debug("[TonveraBackend] Transcribing {} audio samples", samples.size());

    // Built before the lock is taken, so a refused request never waits for another one's run.
    utils::Result<engine::session::RunOptions> run_options = engine_run_options(params, capabilities_);
    if (!run_options) {
        spdlog::warn("[TonveraBackend] {}", run_options.error());
        return std::move(run_options).take_error();
    }
    engine::session::RunOptions& options = *run_options;
    if (options.itn == engine::types::Itn::On) {
        spdlog::info("[TonveraBackend] Enabling ITN for SenseVoice architecture");
    }
    spdlog::debug("[TonveraBackend] Running transcription with language: {}, itn: {}",
                  options.language.value_or("none"), itn_name(options.itn));

    // Lives outside the locked block so that the result can be examined and logged after the lock
    // is released; it is optional because there is no result to hold until the engine has run.
    std::optional<engine::Result<engine::result::Transcript>> outcome;
    std::uint64_t waited_ms = 0;
    std::uint64_t run_ms = 0;
    {
        const auto wait_start = clock_();
        auto session = session_.lock();
        // This one reading ends the wait and starts the run, so the time spent waiting for other
        // requests is not counted as engine time.
        const auto locked_at = clock_();
        waited_ms = elapsed_ms(wait_start, locked_at);
        if (!session) {
            spdlog::warn("[TonveraBackend] Failed to lock session: {}", session.error());
            return utils::fail("Failed to lock session: " + session.error());
        }
        outcome.emplace((**session).run(samples, options));
        run_ms = elapsed_ms(locked_at, clock_());
    }
    // Strictly longer than the limit: a wait of 10 ms is not reported, one of 11 ms is.
    if (waited_ms > static_cast<std::uint64_t>(kLockWaitReport.count())) {
        spdlog::info("[Tonvera] 🔴 Session 锁等待: {}ms (可能有并发竞争)", waited_ms);
    }
    // Returns before the counter is touched, so a failed run adds nothing to the session's audio
    // total.
    if (!*outcome) {
        const std::string reason = outcome->error().display();
        spdlog::warn("[TonveraBackend] Transcription failed: {}", reason);
        return utils::fail("GGUF transcription failed: " + reason);
    }

    // Fewer than 16 samples round down to 0 ms, which is why the ratio below divides by at least
    // 1. A run of 600 ms on 3,000 ms of audio shows 0.20; below 1 is faster than real time.
    const std::uint64_t audio_ms = samples.size() / kSamplesPerMs;
    spdlog::debug("[Tonvera] 🔷 Session.run: {}ms (音频 {}ms, 实时比 {:.2f}x)", run_ms, audio_ms,
                  static_cast<double>(run_ms) / static_cast<double>(std::max<std::uint64_t>(audio_ms, 1)));
    TranscribeResult result;
    result.text = std::move(*outcome).value().text;
    spdlog::debug("[TonveraBackend] Transcription complete: {} chars", utils::char_count(result.text));

    // fetch_add returns the value before the addition, so audio_ms is added again to get this
    // call's own total, whatever other threads add meanwhile.
    const std::uint64_t total = accumulated_audio_ms.fetch_add(audio_ms) + audio_ms;
    spdlog::debug("[TonveraBackend] Accumulated duration: {}ms / {}ms (this audio: {}ms)", total,
                  kSessionRecreateThresholdMs, audio_ms);
    // recreate_session takes the session lock itself, so this must stay after the block that held
    // it. For example, 17,999,000 ms plus a 3,000 ms clip gives 18,002,000 and triggers it. The
    // text is already in result, so a failed replacement does not cost the caller the
    // transcription.
    if (total >= kSessionRecreateThresholdMs) {
        spdlog::info("[TonveraBackend] *** SESSION RECREATION TRIGGERED *** threshold reached");
        // A failure is logged by recreate_session; the counter keeps its value, so the next run retries.
        if (recreate_session()) spdlog::info("[TonveraBackend] *** SESSION RECREATED SUCCESSFULLY ***");
    }
    return result;
}

utils::Result<void> TonveraBackend::recreate_session() {
    spdlog::info("[TonveraBackend] Recreating session...");
    // Opened before the lock is taken, so other requests can go on using the old session
    // meanwhile, and a failure leaves it in place. Both sessions exist until the swap.
    engine::Result<engine::session::Session> fresh =
        model_.session(session_threads(std::getenv("TILOMA_TEST_THREADS"), std::thread::hardware_concurrency()));
    if (!fresh) {
        const std::string reason = fresh.error().display();
        spdlog::warn("[TonveraBackend] Failed to create new session: {}", reason);
        return utils::fail("Failed to create session: " + reason);
    }
    auto session = session_.lock();
    if (!session) {
        spdlog::warn("[TonveraBackend] Failed to lock session: {}", session.error());
        return utils::fail("Failed to lock session: " + session.error());
    }
    **session = std::move(fresh).value();
    // Reset while the lock is still held, so no run can start on the new session before the old
    // total is cleared.
    accumulated_audio_ms.store(0);
    spdlog::info("[TonveraBackend] Session recreated successfully");
    return {};
}

// False means the job was not run; true means only that it ran, as the job reports no outcome. The
// job must not call transcribe or recreate_session on this back end, because both need the lock
// held here.
bool TonveraBackend::with_stream(const StreamJob& job) {
    auto session = session_.lock();
    if (!session) {
        spdlog::warn("[TonveraBackend] Failed to lock session: {}", session.error());
        return false;
    }
    engine::Result<engine::session::Stream> stream = (**session).stream({}, {});
    if (!stream) {
        spdlog::warn("[TonveraBackend] Failed to create stream: {}", stream.error().display());
        return false;
    }
    spdlog::info("[TonveraBackend] Stream created successfully");
    job(stream.value());
    return true;  // the stream ends here, before the guard releases the lock
}

}  // namespace backends::tonvera
