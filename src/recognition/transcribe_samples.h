#pragma once
// Recognition of one piece of dictation audio with the global speech model.
//
// Namespace commands::transcribe: named with the transcription commands it
// serves.

#include <cstdint>
#include <span>
#include <string>

#include "events/event_sink.h"
#include "services/app_services.h"
#include "utils/result.h"

namespace commands::transcribe {

struct TranscribeResultInternal {
    std::string text;            // after script conversion
    std::string model_id;        // the global model's id without quantisation
    std::string device;          // always "Auto"
    std::uint64_t transcribe_ms = 0;  // in the back end's transcribe
    std::uint64_t audio_ms = 0;       // samples / 16
};

// samples: 16 kHz mono. Loads the global model on demand (with the loading
// events when a sink is given), stamps its last use, and runs the engine
// with neither the model-manager nor the settings lock held.
utils::Result<TranscribeResultInternal> transcribe_samples_internal(config::AppServices& services,
                                                                    std::span<const float> samples,
                                                                    const std::string& scene_id,
                                                                    events::EventSink* sink);

}  // namespace commands::transcribe
