/* The public header must compile as plain C with the documented layouts. */
#include <stddef.h>

#include "transcribe.h"

/* Sizes include trailing padding, so the offset checks are needed as well to pin where a member
   sits. A mismatch stops the compile with a message naming the record. */
#define CHECK_SIZE(type, size) _Static_assert(sizeof(type) == (size), #type " size")
#define CHECK_AT(type, field, offset) _Static_assert(offsetof(type, field) == (offset), #type "." #field)

CHECK_SIZE(transcribe_model_load_params, 16);
CHECK_SIZE(transcribe_session_params, 24);
CHECK_SIZE(transcribe_run_params, 64);
CHECK_SIZE(transcribe_stream_params, 24);
CHECK_SIZE(transcribe_timings, 24);
CHECK_SIZE(transcribe_stream_update, 48);
CHECK_SIZE(transcribe_stream_text, 64);
CHECK_SIZE(transcribe_segment, 48);
CHECK_SIZE(transcribe_word, 48);
CHECK_SIZE(transcribe_token, 48);
CHECK_SIZE(transcribe_backend_device, 64);
CHECK_SIZE(transcribe_ext_header, 16);
CHECK_SIZE(transcribe_whisper_run_ext, 80);
CHECK_SIZE(transcribe_whisper_chunk_trace, 48);
CHECK_SIZE(transcribe_parakeet_stream_ext, 24);
CHECK_SIZE(transcribe_parakeet_buffered_stream_ext, 32);
CHECK_SIZE(transcribe_moonshine_streaming_stream_ext, 24);
CHECK_SIZE(transcribe_voxtral_realtime_stream_ext, 24);
/* Offset 16 is the first byte after the common extension header, whose size is fixed at 16 above. */
CHECK_AT(transcribe_parakeet_stream_ext, att_context_right, 16);
CHECK_AT(transcribe_parakeet_buffered_stream_ext, right_ms, 24);
CHECK_AT(transcribe_moonshine_streaming_stream_ext, partial_interval_ms, 16);
CHECK_AT(transcribe_voxtral_realtime_stream_ext, interval_ms, 20);

CHECK_AT(transcribe_run_params, language, 24);
CHECK_AT(transcribe_run_params, keep_specials, 40);
CHECK_AT(transcribe_run_params, ext, 48);
CHECK_AT(transcribe_run_params, draft_tokens, 56);
CHECK_AT(transcribe_stream_update, revision, 12);
/* This flag lies in the last 8 bytes of the record; the 8-byte alignment pads the total out to 48. */
CHECK_AT(transcribe_stream_update, committed_changed, 40);
CHECK_AT(transcribe_backend_device, type, 56);

/* Called from the C++ tests: a record prepared from C keeps its defaults. */
int transcribe_c_run_params_defaults(void) {
    /* Left uninitialised here, so the values tested below have to come from the init call. */
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    /* The && chain gives 1 if all four defaults hold and 0 otherwise. A plain zero fill would give
       0, since draft_tokens is -1 and the timestamps default is 1. */
    return params.struct_size == 64 && params.timestamps == TRANSCRIBE_TIMESTAMPS_DEFAULT &&
           params.draft_tokens == -1 && params.language == NULL;
}
