// Record defaults, status texts and the extension check.
#include <cstring>

#include "transcribe.h"

namespace {
// Overwrites whatever the record held, so init must come before the caller sets fields.
// struct_size is written after the memset, which would wipe it. The record must be plain data with
// a struct_size member; null is ignored.
template <typename Record>
void init_zeroed(Record* record) {
    if (record == nullptr) return;
    std::memset(record, 0, sizeof(Record));
    record->struct_size = sizeof(Record);
}

// Indexed by status value, so the order must follow the status numbers: entry 4 is "gguf load
// error", the 4 that a refused load returns. A text inserted in the middle would shift the meaning
// of those after it.
const char* const k_status_texts[] = {
    "ok",
    "invalid argument",
    "not implemented",
    "file not found",
    "gguf load error",
    "unsupported architecture",
    "unsupported variant",
    "out of memory",
    "backend error",
    "sample rate mismatch",
    "unsupported language",
    "unsupported task",
    "unsupported timestamp granularity",
    "aborted by callback",
    "caller-owned struct missing or has bad struct_size",
    "model does not support runtime PNC control (reserved; not currently returned)",
    "model does not support runtime ITN control (reserved; not currently returned)",
    "input audio too long for model context",
    "output truncated: decode hit the context/generation cap before end-of-stream",
};
}  // namespace

extern "C" {

void transcribe_model_load_params_init(transcribe_model_load_params* params) { init_zeroed(params); }
void transcribe_session_params_init(transcribe_session_params* params) { init_zeroed(params); }

void transcribe_run_params_init(transcribe_run_params* params) {
    init_zeroed(params);
    // init_zeroed returns silently on null, so the check is repeated before fields are written.
    // The defaults that are not zero have to follow the zeroing.
    if (params == nullptr) return;
    params->timestamps = TRANSCRIBE_TIMESTAMPS_DEFAULT;
    params->draft_tokens = -1;
}

void transcribe_stream_params_init(transcribe_stream_params* params) { init_zeroed(params); }
void transcribe_timings_init(transcribe_timings* timings) { init_zeroed(timings); }
void transcribe_stream_update_init(transcribe_stream_update* update) { init_zeroed(update); }
void transcribe_stream_text_init(transcribe_stream_text* text) { init_zeroed(text); }
void transcribe_segment_init(transcribe_segment* segment) { init_zeroed(segment); }
void transcribe_word_init(transcribe_word* word) { init_zeroed(word); }
void transcribe_token_init(transcribe_token* token) { init_zeroed(token); }
void transcribe_backend_device_init(transcribe_backend_device* device) { init_zeroed(device); }

// The stream extension inits share one pattern: zero the record, stamp the tag that
// transcribe_ext_check compares, then set to -1 the fields whose default is not 0. Each kind has
// its own tag, so one passed in place of another is told apart.
void transcribe_parakeet_stream_ext_init(transcribe_parakeet_stream_ext* ext) {
    init_zeroed(ext);
    if (ext == nullptr) return;
    ext->tag = TRANSCRIBE_TAG('P', 'K', 'S', 'T');
    ext->att_context_right = -1;
}

void transcribe_parakeet_buffered_stream_ext_init(transcribe_parakeet_buffered_stream_ext* ext) {
    init_zeroed(ext);
    if (ext == nullptr) return;
    ext->tag = TRANSCRIBE_TAG('P', 'K', 'B', 'S');
    // All three become -1; a caller that sets just one leaves the other two at that default.
    ext->left_ms = ext->chunk_ms = ext->right_ms = -1;
}

void transcribe_moonshine_streaming_stream_ext_init(transcribe_moonshine_streaming_stream_ext* ext) {
    init_zeroed(ext);
    if (ext == nullptr) return;
    ext->tag = TRANSCRIBE_TAG('M', 'S', 'S', 'T');
    ext->partial_interval_ms = -1;
}

void transcribe_voxtral_realtime_stream_ext_init(transcribe_voxtral_realtime_stream_ext* ext) {
    init_zeroed(ext);
    if (ext == nullptr) return;
    ext->tag = TRANSCRIBE_TAG('V', 'R', 'S', 'T');
    ext->delay_tokens = ext->interval_ms = -1;
}

// Returns the pointer it was given, null included, so the call can be used inside an expression.
// The zero temperature and seed restate what the memset left; the other values would be lost if
// they were set before it.
transcribe_whisper_run_ext* transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* ext) {
    if (ext == nullptr) return nullptr;
    init_zeroed(ext);
    ext->tag = TRANSCRIBE_TAG('W', 'H', 'R', 'N');
    ext->max_prompt_tokens = 223;
    ext->temperature = 0.0f;
    ext->temperature_increment = 0.2f;
    ext->compression_ratio_threshold = 2.4f;
    ext->logprob_threshold = -1.0f;
    ext->no_speech_threshold = 0.6f;
    ext->seed = 0;
    ext->max_initial_timestamp = 1.0f;
    return ext;
}

transcribe_whisper_chunk_trace* transcribe_whisper_chunk_trace_init(transcribe_whisper_chunk_trace* trace) {
    if (trace == nullptr) return nullptr;
    init_zeroed(trace);
    return trace;
}

const char* transcribe_status_string(transcribe_status status) {
    // The unsigned cast turns a negative status into a huge index, so one comparison covers both
    // ends: 18 gives the last text, while 19 and -1 (4294967295) give "unknown status".
    const auto index = static_cast<uint32_t>(status);
    if (index >= sizeof(k_status_texts) / sizeof(k_status_texts[0])) return "unknown status";
    return k_status_texts[index];
}

const char* transcribe_version(void) { return "0.1.3"; }

// Null passes because an extension is optional. Otherwise the checks run from the size of the
// header to the tag to the full size, so a record of the wrong kind reports an invalid argument
// even when it is also shorter than min_size.
transcribe_status transcribe_ext_check(const void* ext, uint32_t expected_tag, uint64_t min_size) {
    if (ext == nullptr) return TRANSCRIBE_OK;
    transcribe_ext_header header;
    // Copied bytewise because `ext` is untyped, which avoids relying on its alignment or its real
    // type.
    std::memcpy(&header.struct_size, ext, sizeof(header.struct_size));
    // The tag may be read only once the record claims to hold a whole header; a record left at
    // struct_size 0 ends here.
    if (header.struct_size < sizeof(transcribe_ext_header)) return TRANSCRIBE_ERR_STRUCT_SIZE;
    std::memcpy(&header.tag, static_cast<const char*>(ext) + 8, sizeof(header.tag));
    if (header.tag != expected_tag) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Only a lower bound: with min_size 32, a struct_size of 24 is refused while 32 and 40 pass,
    // so a longer record is accepted.
    if (header.struct_size < min_size) return TRANSCRIBE_ERR_STRUCT_SIZE;
    return TRANSCRIBE_OK;
}

}  // extern "C"
