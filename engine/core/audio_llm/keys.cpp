#include "core/audio_llm/keys.h"

#include <cstdint>

#include "core/weights.h"

namespace transcribe::audio_llm {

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

transcribe_status install_mel(const Loader& loader, MelConfig mel, const char* family,
                              std::unique_ptr<MelFrontend>& out) {
    if (transcribe_status s = load_common::read_mel_tables(loader.gguf, loader.path.c_str(), family, mel);
        s != TRANSCRIBE_OK) {
        return s;
    }
    out = std::make_unique<MelFrontend>(mel);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::audio_llm
