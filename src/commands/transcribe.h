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

#include "backends/speech_backend.h"
#include "commands/script_conversion.h"
#include "commands/wav_reader.h"
#include "config/app_config.h"
#include "events/event_sink.h"
#include "json/codec.h"
#include "locks/mutex.h"
#include "utils/result.h"

namespace commands::transcribe {

struct TranscribeRequest {
    std::string scene_id;
    std::string audio_path;
    std::optional<std::string> language = {};  // absent: the global model's preference, else "auto"
    std::optional<bool> translate = {};        // absent: false
    std::optional<std::string> initial_prompt = {};
};

// A loaded model as these commands hold it: a share of its back end for
// the length of the command, and its last use (ms since the epoch).
struct ModelShare {
    std::shared_ptr<backends::SpeechBackend> backend;
    std::shared_ptr<std::atomic<std::uint64_t>> last_used_ms;
};

// What these commands use of the model manager; every call is made with
// the model manager's lock held.
class ModelSource {
public:
    virtual ~ModelSource() = default;
    // The global speech model, loaded on demand; the scene id is only logged.
    virtual utils::Result<ModelShare> get_or_load_model(std::string_view scene_id) = 0;
    virtual std::size_t loaded_model_count() const = 0;
};

// The model manager's slot: empty before start-up and after clean-up.
using ModelManagerSlot = locks::Mutex<std::unique_ptr<ModelSource>>;

// The script conversion of recognition results (the back end's result, the
// user dictionary and the output script).
using ConvertResult = std::function<TranscribeResponse(
    const backends::TranscribeResult&, const dictionary::config::UserDictionary&, const std::string&)>;

struct Services {
    std::shared_ptr<locks::Mutex<config::AppConfig>> settings;
    std::shared_ptr<ModelManagerSlot> model_manager;
    ConvertResult convert_result;
    std::shared_ptr<events::EventSink> events;  // may be null: no progress events
};

// Reads a WAV file whole and recognises it on the global speech model. A
// translate request fails on a model that cannot translate.
utils::Result<TranscribeResponse> transcribe_audio(Services& services, const TranscribeRequest& request);

// Decodes any readable audio file in 30-second pieces, recognises each and
// emits "transcribe-streaming-progress" after each. The request's translate
// flag and initial prompt are not used.
utils::Result<TranscribeResponse> transcribe_audio_streaming(Services& services, const TranscribeRequest& request);

// The file's length in whole seconds, rounded up.
utils::Result<std::uint32_t> get_audio_duration(const std::string& audio_path);

// Takes the model manager out of its slot for the rest of the process and
// waits 100 ms for the engine's resources to settle.
utils::Result<void> cleanup_all_resources(ModelManagerSlot& model_manager);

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
