/*
 * Fills a model family's parameters from GGUF metadata, running through lists of key and field
 * pairs for required values and treating a missing count as zero. The first key that fails ends
 * the read with its status, so fields are usable only after TRANSCRIBE_OK.
 */
#include "core/audio_llm_keys.h"

#include <cstdint>

namespace transcribe::audio_llm {

// Fields ahead of the failing key are already overwritten; an empty list succeeds.
transcribe_status read_string_keys(const gguf_context* gguf, const char* family,
                                   std::initializer_list<std::pair<const char*, std::string*>> keys) {
    for (auto [key, field] : keys) {
        if (transcribe_status s = read_required_string_kv(gguf, key, family, *field); s != TRANSCRIBE_OK) return s;
    }
    return TRANSCRIBE_OK;
}

transcribe_status read_float_keys(const gguf_context* gguf, const char* family,
                                  std::initializer_list<std::pair<const char*, float*>> keys) {
    for (auto [key, field] : keys) {
        if (transcribe_status s = read_required_f32_kv(gguf, key, family, *field); s != TRANSCRIBE_OK) return s;
    }
    return TRANSCRIBE_OK;
}

transcribe_status read_optional_count(const gguf_context* gguf, const char* key, const char* family, int32_t& out) {
    uint32_t value = 0;
    switch (read_uint32_kv(gguf, key, value)) {
        case KV_OK:
            // Clamped before the cast: 3000000000 becomes 2147483647, not a negative count.
            out = static_cast<int32_t>(value > INT32_MAX ? INT32_MAX : value);
            return TRANSCRIBE_OK;
        case KV_ABSENT:
            out = 0;
            return TRANSCRIBE_OK;
        case KV_WRONG_TYPE:
            break;
    }
    return refuse_load("%s: \"%s\" has wrong type", family, key);
}

}  // namespace transcribe::audio_llm
