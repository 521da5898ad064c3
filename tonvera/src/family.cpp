/*
 * Converts run and stream options into the C records the engine reads. The build functions and
 * materialize let the engine initialise a record, overwrite the fields the caller set and keep
 * owned copies of the texts beside it. Pointers are bound only by get(), because the raw objects
 * are moved through Result and optional on the way and an address taken earlier could go stale.
 * Call get() once the object has reached its final place, and keep it there until the engine call
 * returns.
 */
#include <cstring>
#include <type_traits>

#include "raw_params.h"

namespace tonvera::family {

namespace {
// T is deduced from both arguments, so the option must have exactly the type of the engine field;
// an absent option leaves the field as the init call wrote it.
template <typename T>
void set_if(T& field, const std::optional<T>& value) {
    if (value) field = *value;
}
}  // namespace

Result<std::vector<char>> c_text(std::string_view text) {
    // "ab", NUL, "c" is refused with position 2; passed on, the engine would read just "ab".
    if (const size_t nul = text.find('\0'); nul != std::string_view::npos) return Error::interior_nul(nul);
    std::vector<char> out(text.begin(), text.end());
    // Empty text becomes a single NUL, so an option set to "" reaches the engine as a non-null
    // pointer, while an absent one is null.
    out.push_back('\0');
    return out;
}

const void* RunExtRaw::get() {
    record.initial_prompt = initial_prompt ? initial_prompt->data() : nullptr;
    return &record;
}

// The address lies inside the variant itself, so moving this object makes an earlier result stale.
const void* StreamExtRaw::get() const {
    return std::visit([](const auto& r) -> const void* { return &r; }, record);
}

Result<RunExtRaw> materialize(const RunExtension& extension) {
    // std::get throws when another alternative is held, so a further run extension needs its own
    // branch here.
    const Whisper& whisper = std::get<Whisper>(extension);
    RunExtRaw raw;
    transcribe_whisper_run_ext_init(&raw.record);
    if (whisper.initial_prompt) {
        Result<std::vector<char>> prompt = c_text(*whisper.initial_prompt);
        if (!prompt) return std::move(prompt).take_error();
        raw.initial_prompt = std::move(prompt).value();
    }
    transcribe_whisper_run_ext& r = raw.record;
    // An option set to false still writes 0; only an absent one keeps the engine's initial value.
    if (whisper.condition_on_prev_tokens) r.condition_on_prev_tokens = *whisper.condition_on_prev_tokens ? 1 : 0;
    set_if(r.temperature, whisper.temperature);
    set_if(r.temperature_increment, whisper.temperature_increment);
    set_if(r.compression_ratio_threshold, whisper.compression_ratio_threshold);
    set_if(r.logprob_threshold, whisper.logprob_threshold);
    set_if(r.no_speech_threshold, whisper.no_speech_threshold);
    set_if(r.max_prompt_tokens, whisper.max_prompt_tokens);
    set_if(r.seed, whisper.seed);
    set_if(r.max_initial_timestamp, whisper.max_initial_timestamp);
    return raw;
}

StreamExtRaw materialize(const StreamExtension& extension) {
    // One overload per extension; each initialises its record before set_if, since the reverse
    // order would overwrite the caller's values.
    struct Build {
        StreamExtRaw operator()(const Parakeet& o) const {
            ParakeetStreamExtRecord r;
            transcribe_parakeet_stream_ext_init(&r);
            set_if(r.att_context_right, o.att_context_right);
            return {r};
        }
        StreamExtRaw operator()(const ParakeetBuffered& o) const {
            ParakeetBufferedStreamExtRecord r;
            transcribe_parakeet_buffered_stream_ext_init(&r);
            set_if(r.left_ms, o.left_ms);
            set_if(r.chunk_ms, o.chunk_ms);
            set_if(r.right_ms, o.right_ms);
            return {r};
        }
        StreamExtRaw operator()(const MoonshineStreaming& o) const {
            MoonshineStreamingStreamExtRecord r;
            transcribe_moonshine_streaming_stream_ext_init(&r);
            set_if(r.partial_interval_ms, o.partial_interval_ms);
            return {r};
        }
        StreamExtRaw operator()(const VoxtralRealtime& o) const {
            VoxtralRealtimeStreamExtRecord r;
            transcribe_voxtral_realtime_stream_ext_init(&r);
            set_if(r.delay_tokens, o.delay_tokens);
            set_if(r.interval_ms, o.interval_ms);
            return {r};
        }
    };
    return std::visit(Build{}, extension);
}

}  // namespace tonvera::family

namespace tonvera::session {

const transcribe_run_params* RunParamsRaw::get() {
    record.language = language ? language->data() : nullptr;
    record.target_language = target_language ? target_language->data() : nullptr;
    // extension->get() binds the prompt pointer inside the nested record before its address is
    // stored here.
    record.ext = extension ? extension->get() : nullptr;
    return &record;
}

Result<RunParamsRaw> build_run_params(const RunOptions& options) {
    RunParamsRaw raw;
    transcribe_run_params_init(&raw.record);
    raw.record.task = options.task;
    raw.record.timestamps = options.timestamps;
    raw.record.pnc = options.pnc;
    raw.record.itn = static_cast<int32_t>(options.itn);
    raw.record.keep_specials = options.keep_specials ? 1 : 0;
    raw.record.draft_tokens = options.draft_tokens;
    for (auto [text, slot] : {std::pair{&options.language, &raw.language},
                              std::pair{&options.target_language, &raw.target_language}}) {
        // An absent text leaves its slot empty, which get() later turns into a null pointer.
        if (!*text) continue;
        Result<std::vector<char>> owned = family::c_text(**text);
        if (!owned) return std::move(owned).take_error();
        *slot = std::move(owned).value();
    }
    if (options.extension) {
        Result<family::RunExtRaw> ext = family::materialize(*options.extension);
        if (!ext) return std::move(ext).take_error();
        raw.extension = std::move(ext).value();
    }
    return raw;
}

// Needs no error path: unlike run parameters, these carry no text that could hold a NUL byte.
const transcribe_stream_params* StreamParamsRaw::get() {
    record.ext = extension ? extension->get() : nullptr;
    return &record;
}

StreamParamsRaw build_stream_params(const StreamOptions& options) {
    StreamParamsRaw raw;
    transcribe_stream_params_init(&raw.record);
    raw.record.text_policy = options.text_policy;
    raw.record.agree_window = static_cast<int32_t>(options.agree_window);
    if (options.extension) raw.extension = family::materialize(*options.extension);
    return raw;
}

}  // namespace tonvera::session
