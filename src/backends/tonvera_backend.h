#pragma once
// The recognition back end on the speech engine: a loaded model and one
// engine session, shared by every request on that model.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backends/gguf_capabilities.h"
#include "backends/speech_backend.h"
#include "locks/mutex.h"
#include "tonvera/model.h"
#include "tonvera/session.h"
#include "tonvera/types.h"
#include "utils/result.h"

namespace backends::tonvera {

// Engine start-up, once per process: engine log lines into the application
// log, compute back ends, and the device list in the log.
void init_tonvera_backend();

// Audio recognised on one session before it is replaced (five hours).
inline constexpr std::uint64_t kSessionRecreateThresholdMs = 18'000'000;

// Lock waits longer than this are logged.
inline constexpr std::chrono::milliseconds kLockWaitReport{10};

// Compute threads of a recognition session on `hardware` cores: all but
// one, which stays free for the audio capture, and at most 8; 0 (the
// engine's own choice) on one core or when the count is unknown.
int recognition_threads(unsigned hardware);

// Compute threads of the back end's sessions: `forced` when it is a
// positive count (TILOMA_TEST_THREADS, which the test runs set so that the
// programs they start side by side share the cores), else
// recognition_threads(hardware).
int session_threads(const char* forced, unsigned hardware);

// The engine language for a request: none for "" and "auto" (the engine
// detects) and for a model whose probed list holds exactly one language;
// "zh" for "zh-Hans" and "zh-Hant"; otherwise the code unchanged.
std::optional<std::string> engine_language(std::string_view language,
                                           const gguf_capabilities::GgufCapabilities& capabilities);

// On for the architecture "sensevoice" (exact), otherwise Default.
::tonvera::types::Itn engine_itn(const gguf_capabilities::GgufCapabilities& capabilities);

// The engine run for a request: its language and ITN as above, the
// translate task when the model can translate, and the initial prompt for
// the families that take one (whisper). A translate request on a model
// that cannot translate fails with "Translation is not supported by this
// model".
utils::Result<::tonvera::session::RunOptions> engine_run_options(
    const TranscribeParams& params, const gguf_capabilities::GgufCapabilities& capabilities);

// Kept for the back end's life and never read by it: the shared settings.
using SettingsHandle = std::shared_ptr<void>;

// Monotonic time for lock waits and run times; tests pass their own.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

class TonveraBackend final : public SpeechBackend, public StreamingBackend {
public:
    // Fails with "Model file not found: {}", "Failed to load GGUF model: {}"
    // or "Failed to create session: {}"; an empty clock is the steady clock.
    static utils::Result<std::unique_ptr<TonveraBackend>> new_with_config(const std::filesystem::path& model_path,
                                                                          SettingsHandle settings,
                                                                          ::tonvera::types::Backend backend,
                                                                          std::int32_t gpu_device,
                                                                          Clock clock = {});

    TonveraBackend(const TonveraBackend&) = delete;
    TonveraBackend& operator=(const TonveraBackend&) = delete;
    ~TonveraBackend() override;

    // Holds the session lock for the engine run only. Fails with
    // "Failed to lock session: {}" or "GGUF transcription failed: {}".
    utils::Result<TranscribeResult> transcribe(std::span<const float> samples,
                                               const TranscribeParams& params) override;

    // Makes a new session, then swaps it in under the session lock and
    // restarts the audio counter. Fails with "Failed to create session: {}"
    // or "Failed to lock session: {}"; the old session then stays.
    utils::Result<void> recreate_session();

    // Holds the session lock for the whole job; the stream ends before the
    // lock is released.
    bool with_stream(const StreamJob& job) override;

    const gguf_capabilities::GgufCapabilities& capabilities() const { return capabilities_; }
    // The file size in MiB times 1.1, rounded down; 0 when unreadable.
    std::uint64_t estimated_memory_mb() const { return estimated_memory_mb_; }

    // Milliseconds of audio recognised on the current session.
    std::atomic<std::uint64_t> accumulated_audio_ms{0};

private:
    TonveraBackend(gguf_capabilities::GgufCapabilities capabilities, ::tonvera::model::Model model,
                   ::tonvera::session::Session session, SettingsHandle settings, std::uint64_t estimated_memory_mb,
                   Clock clock);

    gguf_capabilities::GgufCapabilities capabilities_;
    ::tonvera::model::Model model_;
    locks::Mutex<::tonvera::session::Session> session_;
    SettingsHandle settings_;
    std::uint64_t estimated_memory_mb_;
    Clock clock_;
};

}  // namespace backends::tonvera
