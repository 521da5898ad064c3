// Base classes of every family's model and session, and the result store.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "transcribe.h"

typedef struct ggml_backend* ggml_backend_t;

namespace transcribe {
struct Arch;
class Tokenizer;
}  // namespace transcribe

// What a model offers; embedded in the model. The language arrays point into
// the model's own lists.
struct transcribe_capabilities {
    int32_t sample_rate = 0;
    int32_t n_languages = 0;
    const char* const* languages = nullptr;
    int32_t timestamps = TRANSCRIBE_TIMESTAMPS_NONE;  // finest granularity returned
    bool lang_detect = false;
    bool translate = false;
    bool streaming = false;
    int64_t max_audio_ms = 0;  // 0: no limit
    int32_t n_translate_targets = 0;
    const char* const* translate_targets = nullptr;
    uint32_t features = 0;
};

struct transcribe_model {
    virtual ~transcribe_model() = default;
    virtual const transcribe::Tokenizer* tokenizer() const { return nullptr; }

    const transcribe::Arch* arch = nullptr;
    std::string variant;
    std::map<std::string, std::string> gguf_strings;  // every string-valued GGUF key
    std::string backend_name;
    ggml_backend_t backend = nullptr;
    transcribe_capabilities caps;
    int64_t load_us = 0;
    std::vector<std::string> languages;
    std::vector<const char*> language_cstrs;
    std::vector<std::string> translate_targets;
    std::vector<const char*> translate_target_cstrs;
    std::vector<std::string> translation_pairs;  // "src>dst"

    void set_languages(std::vector<std::string> list);
    void set_translate_target_languages(std::vector<std::string> list);
    void set_translation_pairs(std::vector<std::string> list);
    bool allows_translation_pair(const char* source, const char* target) const;
};

namespace transcribe {
enum StreamState : int32_t {
    STREAM_IDLE = 0,
    STREAM_STREAMING = 1,
    STREAM_FINALIZED = 2,
    STREAM_FAILED = 3,
};
}  // namespace transcribe

struct transcribe_session {
    struct TokenEntry {
        int32_t id = 0;
        std::string text;
        float p = 0.0f;
        int64_t t0_ms = 0;
        int64_t t1_ms = 0;
        int32_t segment_index = 0;
        int32_t word_index = -1;
    };
    struct WordEntry {
        std::string text;
        int64_t t0_ms = 0;
        int64_t t1_ms = 0;
        int32_t segment_index = 0;
        int32_t first_token = 0;
        int32_t n_tokens = 0;
    };
    struct SegmentEntry {
        std::string text;
        int64_t t0_ms = 0;
        int64_t t1_ms = 0;
        int32_t first_word = 0;
        int32_t n_words = 0;
        int32_t first_token = 0;
        int32_t n_tokens = 0;
    };
    // One stored result per item of a batch.
    struct ResultSet {
        std::vector<TokenEntry> tokens;
        std::vector<WordEntry> words;
        std::vector<SegmentEntry> segments;
        std::string text;
        std::string language;
        int32_t timestamp_kind = 0;
        uint8_t has_result = 0;
        int32_t status = 0;
        int64_t frontend_us = 0;
        int64_t encode_us = 0;
        int64_t decode_us = 0;
    };

    virtual ~transcribe_session() = default;

    transcribe_model* model = nullptr;
    uint8_t owns_model = 0;
    int32_t n_threads = 0;
    int32_t precision = 0;
    int64_t frontend_us = 0;
    int64_t encode_us = 0;
    int64_t decode_us = 0;

    std::vector<TokenEntry> tokens;
    std::vector<WordEntry> words;
    std::vector<SegmentEntry> segments;
    std::string text;
    std::string language;
    int32_t timestamp_kind = 0;
    uint8_t has_result = 0;

    std::vector<ResultSet> results;

    int (*abort_callback)(void* user_data) = nullptr;
    void* abort_user_data = nullptr;
    uint8_t aborted = 0;
    uint8_t truncated = 0;

    int32_t stream_state = transcribe::STREAM_IDLE;
    int32_t revision = 0;
    int32_t stable_segments = 0;
    int32_t stable_words = 0;
    int32_t stable_tokens = 0;
    int64_t received_us = 0;
    int64_t committed_us = 0;
    int32_t text_policy = 0;
    int32_t agree_window = 0;
    std::string stream_language;
    std::string stream_target_language;
    std::string committed;
    std::string tentative;
    uint64_t stable_bytes = 0;
    std::deque<std::string> history;

    // Empties the result and the stream bookkeeping; keeps the stream state,
    // the stream languages, the flags, the stage timings and `results`.
    void clear_result();
    ResultSet capture_result(int32_t status) const;
    // Asks the abort callback, when one is set: true, with `aborted` set,
    // when it asks to stop. Families ask before each graph compute and each
    // round of a long host loop.
    bool abort_requested();
};
