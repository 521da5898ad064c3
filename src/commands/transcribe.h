#pragma once
// Audio-file transcription and the clean-up command: a WAV file read whole,
// any file the decoders read in pieces with progress events, a file's
// length, and the release of every loaded model.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/wav_reader.h"
#include "backends/speech_backend.h"
#include "config/app_config.h"
#include "events/event_sink.h"
#include "json/codec.h"
#include "locks/mutex.h"
#include "script_conversion/script_conversion.h"
#include "services/app_services.h"
#include "utils/result.h"

namespace commands::transcribe {

struct TranscribeRequest {
    std::string scene_id;
    std::string audio_path;
    std::optional<std::string> language = {};  // absent: the global model's preference, else "auto"
    std::optional<bool> translate = {};        // absent: false
    std::optional<std::string> initial_prompt = {};
};

// The global speech model for a scene, loaded on demand and stamped as
// used, all under the model manager's lock: a share of its back end that
// keeps the loaded model alive for the length of the command, so an idle
// check cannot unload it meanwhile.
using ModelGetter =
    std::function<utils::Result<std::shared_ptr<backends::SpeechBackend>>(std::string_view scene_id)>;

// The getter over the services' model manager. Fails with "Failed to lock
// model manager: {}", "Model manager not initialized" or "Failed to get
// model: {}". The scene id is only logged by the manager.
ModelGetter global_model_getter(config::AppServices& services);

struct Services {
    std::shared_ptr<locks::Mutex<config::AppConfig>> settings;
    ModelGetter get_model;
    events::EventSink* events = nullptr;  // null: no progress events
};

// The commands' view of the application's services.
Services command_services(config::AppServices& services, events::EventSink* events = nullptr);

// Reads a WAV file whole and recognises it on the global speech model. A
// translate request fails on a model that cannot translate.
utils::Result<TranscribeResponse> transcribe_audio(const Services& services, const TranscribeRequest& request);
utils::Result<TranscribeResponse> transcribe_audio(config::AppServices& services, const TranscribeRequest& request);

// Decodes any readable audio file in 30-second pieces, recognises each and
// emits "transcribe-streaming-progress" after each. The request's translate
// flag and initial prompt are not used.
utils::Result<TranscribeResponse> transcribe_audio_streaming(const Services& services,
                                                            const TranscribeRequest& request);
utils::Result<TranscribeResponse> transcribe_audio_streaming(config::AppServices& services,
                                                            const TranscribeRequest& request,
                                                            events::EventSink* events);

// The file's length in whole seconds, rounded up.
utils::Result<std::uint32_t> get_audio_duration(const std::string& audio_path);

// Takes the model manager out of its slot for the rest of the process and
// waits 100 ms for the engine's resources to settle.
utils::Result<void> cleanup_all_resources(config::ModelManagerSlot& model_manager);

// How two pieces' texts meet: nothing when the language is unknown or
// begins with "zh" or is "ja" or "ko", else one space.
std::string join_separator(const std::optional<std::string>& language);

// The share of the file done, 0 to 100, truncated.
std::uint32_t progress_percent(std::uint64_t samples_output, double duration);

}  // namespace commands::transcribe

template <>
struct json::Record<commands::transcribe::TranscribeRequest> {
    using T = commands::transcribe::TranscribeRequest;
    static constexpr std::string_view expecting = "struct TranscribeRequest";
    static constexpr auto fields = std::tuple{
        json::field("sceneId", &T::scene_id),
        json::field("audioPath", &T::audio_path),
        json::field("language", &T::language),
        json::field("translate", &T::translate),
        json::field("initialPrompt", &T::initial_prompt),
    };
};
