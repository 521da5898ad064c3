/* transcribe: on-device speech recognition, flat C interface.
 *
 * Every caller-owned record begins with a 64-bit struct_size written by its
 * _init function. The engine reads only the fields inside struct_size and
 * writes only those; a record below its minimum size gives
 * TRANSCRIBE_ERR_STRUCT_SIZE. Layouts are binary and little-endian.
 * No entry point lets an exception out; fallible ones return a status. */
#ifndef TRANSCRIBE_H
#define TRANSCRIBE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) || !defined(__GNUC__)
#define TRANSCRIBE_API
#else
#define TRANSCRIBE_API __attribute__((visibility("default")))
#endif

typedef struct transcribe_model transcribe_model;
typedef struct transcribe_session transcribe_session;

/* ---- status codes ---- */
typedef int32_t transcribe_status;
enum {
    TRANSCRIBE_OK = 0,
    TRANSCRIBE_ERR_INVALID_ARGUMENT = 1,
    TRANSCRIBE_ERR_NOT_IMPLEMENTED = 2,
    TRANSCRIBE_ERR_FILE_NOT_FOUND = 3,
    TRANSCRIBE_ERR_GGUF_LOAD = 4,
    TRANSCRIBE_ERR_UNSUPPORTED_ARCH = 5,
    TRANSCRIBE_ERR_UNSUPPORTED_VARIANT = 6,
    TRANSCRIBE_ERR_OUT_OF_MEMORY = 7,
    TRANSCRIBE_ERR_BACKEND = 8,
    TRANSCRIBE_ERR_SAMPLE_RATE_MISMATCH = 9,
    TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE = 10,
    TRANSCRIBE_ERR_UNSUPPORTED_TASK = 11,
    TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS = 12,
    TRANSCRIBE_ERR_ABORTED = 13,
    TRANSCRIBE_ERR_STRUCT_SIZE = 14,
    TRANSCRIBE_ERR_PNC_UNSUPPORTED = 15, /* reserved */
    TRANSCRIBE_ERR_ITN_UNSUPPORTED = 16, /* reserved */
    TRANSCRIBE_ERR_INPUT_TOO_LONG = 17,
    TRANSCRIBE_ERR_OUTPUT_TRUNCATED = 18
};

/* ---- enumerations (32-bit signed on the wire) ---- */
typedef int32_t transcribe_log_level;
enum {
    TRANSCRIBE_LOG_NONE = 0,
    TRANSCRIBE_LOG_INFO = 1,
    TRANSCRIBE_LOG_WARN = 2,
    TRANSCRIBE_LOG_ERROR = 3,
    TRANSCRIBE_LOG_DEBUG = 4,
    TRANSCRIBE_LOG_CONT = 5 /* continuation of the previous line */
};

typedef int32_t transcribe_backend_request;
enum {
    TRANSCRIBE_BACKEND_AUTO = 0,      /* best GPU, accelerators, CPU */
    TRANSCRIBE_BACKEND_CPU = 1,       /* CPU only */
    TRANSCRIBE_BACKEND_METAL = 2,
    TRANSCRIBE_BACKEND_VULKAN = 3,
    TRANSCRIBE_BACKEND_CPU_ACCEL = 4, /* CPU plus accelerator devices */
    TRANSCRIBE_BACKEND_CUDA = 5
};

enum {
    TRANSCRIBE_PRECISION_AUTO = 0,
    TRANSCRIBE_PRECISION_F32 = 1,
    TRANSCRIBE_PRECISION_F16 = 2
};

enum {
    TRANSCRIBE_TASK_TRANSCRIBE = 0,
    TRANSCRIBE_TASK_TRANSLATE = 1
};

typedef int32_t transcribe_timestamp_kind;
enum {
    TRANSCRIBE_TIMESTAMPS_NONE = 0,
    TRANSCRIBE_TIMESTAMPS_DEFAULT = 1, /* request only: the model's own granularity */
    TRANSCRIBE_TIMESTAMPS_SEGMENT = 2,
    TRANSCRIBE_TIMESTAMPS_WORD = 3,
    TRANSCRIBE_TIMESTAMPS_TOKEN = 4
};

/* pnc and itn run options */
enum {
    TRANSCRIBE_OPTION_DEFAULT = 0,
    TRANSCRIBE_OPTION_OFF = 1,
    TRANSCRIBE_OPTION_ON = 2
};

/* stream text policy */
enum {
    TRANSCRIBE_TEXT_POLICY_DEFAULT = 0,
    TRANSCRIBE_TEXT_POLICY_NO_STABLE = 1,
    TRANSCRIBE_TEXT_POLICY_STABLE = 2 /* treated like DEFAULT */
};

typedef int32_t transcribe_ext_slot;
enum {
    TRANSCRIBE_EXT_SLOT_RUN = 0,
    TRANSCRIBE_EXT_SLOT_STREAM = 1
};

/* model feature bits */
enum {
    TRANSCRIBE_FEATURE_PNC = 0x10,
    TRANSCRIBE_FEATURE_ITN = 0x20
};

/* ---- caller-owned records ---- */

/* size 16, minimum 16 */
typedef struct transcribe_model_load_params {
    uint64_t struct_size;
    int32_t backend;    /* transcribe_backend_request */
    int32_t gpu_device; /* device index in the tensor library's list; >= 0 */
} transcribe_model_load_params;

/* size 24, minimum 16 */
typedef struct transcribe_session_params {
    uint64_t struct_size;
    int32_t n_threads; /* 0 = automatic */
    int32_t precision; /* TRANSCRIBE_PRECISION_* */
    int32_t n_ctx;     /* 0 = family default; read when struct_size >= 20 */
    int32_t reserved;
} transcribe_session_params;

/* size 64, minimum 56 */
typedef struct transcribe_run_params {
    uint64_t struct_size;
    int32_t task;       /* TRANSCRIBE_TASK_* */
    int32_t timestamps; /* requested transcribe_timestamp_kind */
    int32_t pnc;        /* 0 model default, 1 off, 2 on */
    int32_t itn;        /* 0 model default, 1 off, 2 on */
    const char* language;        /* null = detect or model default */
    const char* target_language; /* translation target, with task 1 */
    uint8_t keep_specials;
    uint8_t padding[7];
    const void* ext;      /* run extension record (slot 0) */
    int32_t draft_tokens; /* read only when struct_size >= 60 */
    int32_t reserved;
} transcribe_run_params;

/* size 24, minimum 16 */
typedef struct transcribe_stream_params {
    uint64_t struct_size;
    const void* ext;      /* stream extension record (slot 1) */
    int32_t text_policy;  /* 0..2; read when struct_size >= 20 */
    int32_t agree_window; /* 0..32, 0 = 3; read when struct_size >= 24 */
} transcribe_stream_params;

/* size 24, minimum 24; milliseconds */
typedef struct transcribe_timings {
    uint64_t struct_size;
    float load_ms;
    float frontend_ms;
    float encode_ms;
    float decode_ms;
} transcribe_timings;

/* size 48, minimum 40 */
typedef struct transcribe_stream_update {
    uint64_t struct_size;
    uint8_t changed;
    uint8_t is_final;
    uint8_t padding0[2];
    int32_t revision;
    int64_t received_ms;
    int64_t committed_ms;
    int64_t uncommitted_ms;
    uint8_t committed_changed; /* written when struct_size >= 41 */
    uint8_t tentative_changed; /* written when struct_size >= 42 */
    uint8_t padding1[6];
} transcribe_stream_update;

/* size 64, minimum 64; views into the session, never null */
typedef struct transcribe_stream_text {
    uint64_t struct_size;
    const char* text;
    uint64_t text_len;
    const char* committed;
    uint64_t committed_len;
    const char* tentative;
    uint64_t tentative_len;
    uint64_t stable_bytes;
} transcribe_stream_text;

/* size 48, minimum 48 */
typedef struct transcribe_segment {
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t first_word;
    int32_t n_words;
    int32_t first_token;
    int32_t n_tokens;
    const char* text;
} transcribe_segment;

/* size 48, minimum 48 */
typedef struct transcribe_word {
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t segment_index;
    int32_t first_token;
    int32_t n_tokens;
    int32_t reserved;
    const char* text;
} transcribe_word;

/* size 48, minimum 48 */
typedef struct transcribe_token {
    uint64_t struct_size;
    int32_t id;
    float p;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t segment_index;
    int32_t word_index; /* -1 when none */
    const char* text;
} transcribe_token;

/* size 64, minimum 32; strings owned by the tensor library */
typedef struct transcribe_backend_device {
    uint64_t struct_size;
    const char* name;
    const char* description;
    const char* kind; /* "cpu", "metal", "vulkan", "cuda", "sycl", "accel", "gpu", "unknown" */
    const char* device_id;
    uint64_t memory_total;
    uint64_t memory_free;
    int32_t type; /* 0 CPU, 1 GPU, 2 integrated GPU, 3 accelerator */
    int32_t reserved;
} transcribe_backend_device;

/* Header of every extension record; the family payload follows. */
typedef struct transcribe_ext_header {
    uint64_t struct_size; /* the whole record; minimum 16 */
    uint32_t tag;         /* four letters, first letter in the lowest byte */
    uint32_t reserved;
} transcribe_ext_header;

#define TRANSCRIBE_TAG(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | \
     ((uint32_t)(uint8_t)(c) << 16) | ((uint32_t)(uint8_t)(d) << 24))

/* whisper run extension, tag "WHRN", 80 bytes */
enum {
    WHISPER_PROMPT_FIRST_SEGMENT = 0,
    WHISPER_PROMPT_ALL_SEGMENTS = 1
};

typedef struct transcribe_whisper_run_ext {
    uint64_t struct_size;
    uint32_t tag;
    uint32_t reserved;
    const char* initial_prompt;
    const int32_t* prompt_tokens;
    uint64_t n_prompt_tokens;
    int32_t prompt_condition;
    uint8_t condition_on_prev_tokens;
    uint8_t padding[3];
    int32_t max_prompt_tokens;
    float temperature;
    float temperature_increment;
    float compression_ratio_threshold;
    float logprob_threshold;
    float no_speech_threshold;
    uint32_t seed;
    float max_initial_timestamp; /* seconds */
} transcribe_whisper_run_ext;

/* parakeet cache-aware stream extension, tag "PKST", 24 bytes */
typedef struct transcribe_parakeet_stream_ext {
    uint64_t struct_size;
    uint32_t tag;
    uint32_t reserved;
    int32_t att_context_right; /* -1: the model's default attention context */
    int32_t reserved1;
} transcribe_parakeet_stream_ext;

/* parakeet buffered stream extension, tag "PKBS", 32 bytes; -1 = model default */
typedef struct transcribe_parakeet_buffered_stream_ext {
    uint64_t struct_size;
    uint32_t tag;
    uint32_t reserved;
    int32_t left_ms;
    int32_t chunk_ms;
    int32_t right_ms;
    int32_t reserved1;
} transcribe_parakeet_buffered_stream_ext;

/* streaming moonshine extension, tag "MSST", 24 bytes */
typedef struct transcribe_moonshine_streaming_stream_ext {
    uint64_t struct_size;
    uint32_t tag;
    uint32_t reserved;
    int32_t partial_interval_ms; /* -1 = 240; 0 = after every feed that commits */
    int32_t reserved1;
} transcribe_moonshine_streaming_stream_ext;

/* realtime voxtral stream extension, tag "VRST", 24 bytes */
typedef struct transcribe_voxtral_realtime_stream_ext {
    uint64_t struct_size;
    uint32_t tag;
    uint32_t reserved;
    int32_t delay_tokens; /* -1 = model default */
    int32_t interval_ms;  /* -1 = 1000; 0 = every feed */
} transcribe_voxtral_realtime_stream_ext;

/* whisper per-window trace, 48 bytes */
typedef struct transcribe_whisper_chunk_trace {
    uint64_t struct_size;
    int64_t start_ms;
    int64_t end_ms;
    float temperature;
    float compression_ratio;
    float avg_logprob;
    float no_speech_prob;
    uint8_t is_silence;
    uint8_t padding[3];
    int32_t attempt;
} transcribe_whisper_chunk_trace;

/* ---- record init functions (null is ignored) ---- */
TRANSCRIBE_API void transcribe_model_load_params_init(transcribe_model_load_params* params);
TRANSCRIBE_API void transcribe_session_params_init(transcribe_session_params* params);
TRANSCRIBE_API void transcribe_run_params_init(transcribe_run_params* params);
TRANSCRIBE_API void transcribe_stream_params_init(transcribe_stream_params* params);
TRANSCRIBE_API void transcribe_timings_init(transcribe_timings* timings);
TRANSCRIBE_API void transcribe_stream_update_init(transcribe_stream_update* update);
TRANSCRIBE_API void transcribe_stream_text_init(transcribe_stream_text* text);
TRANSCRIBE_API void transcribe_segment_init(transcribe_segment* segment);
TRANSCRIBE_API void transcribe_word_init(transcribe_word* word);
TRANSCRIBE_API void transcribe_token_init(transcribe_token* token);
TRANSCRIBE_API void transcribe_backend_device_init(transcribe_backend_device* device);
TRANSCRIBE_API void transcribe_parakeet_stream_ext_init(transcribe_parakeet_stream_ext* ext);
TRANSCRIBE_API void transcribe_parakeet_buffered_stream_ext_init(transcribe_parakeet_buffered_stream_ext* ext);
TRANSCRIBE_API void transcribe_moonshine_streaming_stream_ext_init(transcribe_moonshine_streaming_stream_ext* ext);
TRANSCRIBE_API void transcribe_voxtral_realtime_stream_ext_init(transcribe_voxtral_realtime_stream_ext* ext);
/* These two return their argument (null in, null out). */
TRANSCRIBE_API transcribe_whisper_run_ext* transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* ext);
TRANSCRIBE_API transcribe_whisper_chunk_trace* transcribe_whisper_chunk_trace_init(
    transcribe_whisper_chunk_trace* trace);

/* ---- texts ---- */
/* A static text for the status; "unknown status" outside 0..18. */
TRANSCRIBE_API const char* transcribe_status_string(transcribe_status status);
/* The engine version, "0.1.3". */
TRANSCRIBE_API const char* transcribe_version(void);

/* Checks an extension record: null 0; size below 16 is 14; another tag 1;
 * size below min_size 14; else 0. */
TRANSCRIBE_API transcribe_status transcribe_ext_check(const void* ext, uint32_t expected_tag,
                                                      uint64_t min_size);

/* ---- logging ---- */
typedef void (*transcribe_log_callback)(transcribe_log_level level, const char* text, void* user_data);
/* Routes engine and tensor-library messages to the callback; null drops them.
 * Until it is called, messages go to standard error. */
TRANSCRIBE_API void transcribe_log_set(transcribe_log_callback callback, void* user_data);

/* ---- devices ---- */
TRANSCRIBE_API transcribe_status transcribe_init_backends_default(void);
TRANSCRIBE_API size_t transcribe_backend_device_count(void);
TRANSCRIBE_API transcribe_status transcribe_get_backend_device(int index, transcribe_backend_device* device);

/* ---- models and sessions ---- */
/* Loads a GGUF or legacy whisper file; *out_model is null on failure. */
TRANSCRIBE_API transcribe_status transcribe_model_load_file(const char* path,
                                                            const transcribe_model_load_params* params,
                                                            transcribe_model** out_model);
/* Free every session of the model first. Null is ignored. */
TRANSCRIBE_API void transcribe_model_free(transcribe_model* model);
/* 1 when the model has every bit of feature (TRANSCRIBE_FEATURE_*), else 0. */
TRANSCRIBE_API int transcribe_model_supports(const transcribe_model* model, uint32_t feature);

TRANSCRIBE_API transcribe_status transcribe_session_init(transcribe_model* model,
                                                         const transcribe_session_params* params,
                                                         transcribe_session** out_session);
TRANSCRIBE_API void transcribe_session_free(transcribe_session* session);

/* ---- one-shot recognition: 16 kHz mono float PCM ---- */
TRANSCRIBE_API transcribe_status transcribe_run(transcribe_session* session, const float* pcm, int n_samples,
                                                const transcribe_run_params* params);

/* Results of the last run or stream; texts live until the next run, stream
 * call, reset or free of the session. */
TRANSCRIBE_API const char* transcribe_full_text(const transcribe_session* session);
TRANSCRIBE_API const char* transcribe_detected_language(const transcribe_session* session);
TRANSCRIBE_API transcribe_timestamp_kind transcribe_returned_timestamp_kind(const transcribe_session* session);
TRANSCRIBE_API int transcribe_n_segments(const transcribe_session* session);
TRANSCRIBE_API int transcribe_n_words(const transcribe_session* session);
TRANSCRIBE_API int transcribe_n_tokens(const transcribe_session* session);
TRANSCRIBE_API transcribe_status transcribe_get_segment(const transcribe_session* session, int index,
                                                        transcribe_segment* segment);
TRANSCRIBE_API transcribe_status transcribe_get_word(const transcribe_session* session, int index,
                                                     transcribe_word* word);
TRANSCRIBE_API transcribe_status transcribe_get_token(const transcribe_session* session, int index,
                                                      transcribe_token* token);
TRANSCRIBE_API transcribe_status transcribe_get_timings(const transcribe_session* session,
                                                        transcribe_timings* timings);

/* ---- streaming ---- */
TRANSCRIBE_API transcribe_status transcribe_stream_begin(transcribe_session* session,
                                                         const transcribe_run_params* run_params,
                                                         const transcribe_stream_params* stream_params);
TRANSCRIBE_API transcribe_status transcribe_stream_feed(transcribe_session* session, const float* pcm,
                                                        int n_samples, transcribe_stream_update* update);
TRANSCRIBE_API transcribe_status transcribe_stream_finalize(transcribe_session* session,
                                                            transcribe_stream_update* update);
/* Drops the stream and the result; allowed in any state. */
TRANSCRIBE_API void transcribe_stream_reset(transcribe_session* session);
TRANSCRIBE_API transcribe_status transcribe_stream_get_text(const transcribe_session* session,
                                                            transcribe_stream_text* text);

#ifdef __cplusplus
}
#endif

#endif /* TRANSCRIBE_H */
