// Engine run and stream parameter records with the texts and extension
// records they point to, owned together for the length of one engine call.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "tonvera/backend.h"
#include "tonvera/error.h"
#include "tonvera/family.h"
#include "tonvera/session.h"
#include "tonvera/types.h"
#include "transcribe.h"

namespace tonvera::family {

// Stream extension records of the engine.
using ParakeetStreamExtRecord = transcribe_parakeet_stream_ext;
using ParakeetBufferedStreamExtRecord = transcribe_parakeet_buffered_stream_ext;
using MoonshineStreamingStreamExtRecord = transcribe_moonshine_streaming_stream_ext;
using VoxtralRealtimeStreamExtRecord = transcribe_voxtral_realtime_stream_ext;

// A NUL-terminated copy; InteriorNul when the text holds a NUL byte.
Result<std::vector<char>> c_text(std::string_view text);

// A whisper run extension with its owned prompt text.
struct RunExtRaw {
    transcribe_whisper_run_ext record{};
    std::optional<std::vector<char>> initial_prompt;

    // The record with its prompt pointer bound; valid while this lives.
    const void* get();
};

struct StreamExtRaw {
    std::variant<ParakeetStreamExtRecord, ParakeetBufferedStreamExtRecord, MoonshineStreamingStreamExtRecord,
                 VoxtralRealtimeStreamExtRecord>
        record;

    const void* get() const;
};

Result<RunExtRaw> materialize(const RunExtension& extension);
StreamExtRaw materialize(const StreamExtension& extension);

}  // namespace tonvera::family

namespace tonvera::session {

struct RunParamsRaw {
    transcribe_run_params record{};
    std::optional<std::vector<char>> language;
    std::optional<std::vector<char>> target_language;
    std::optional<family::RunExtRaw> extension;

    // The record with every pointer bound; valid while this lives unchanged.
    const transcribe_run_params* get();
};

Result<RunParamsRaw> build_run_params(const RunOptions& options);

struct StreamParamsRaw {
    transcribe_stream_params record{};
    std::optional<family::StreamExtRaw> extension;

    const transcribe_stream_params* get();
};

StreamParamsRaw build_stream_params(const StreamOptions& options);

}  // namespace tonvera::session

namespace tonvera::model {

// The engine's request value for a back end (CpuAccel is 4, Metal 2).
int32_t engine_backend(types::Backend backend);

}  // namespace tonvera::model

namespace tonvera::backend {

// A device from the engine's record for the position `index`.
Device to_device(size_t index, const transcribe_backend_device& record);

}  // namespace tonvera::backend
