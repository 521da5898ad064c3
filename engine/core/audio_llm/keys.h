// Model-file helpers shared by the audio-LLM families: lists of required
// string and float keys, the "stt.frontend." keys of a log-mel front end
// with the MelConfig they give, and the front end made from them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <iterator>
#include <string>
#include <utility>

#include "core/frontends/mel.h"
#include "core/limits.h"
#include "core/loader.h"

namespace transcribe::audio_llm {

// Each key in order; the first failure's status (logged with `family`).
transcribe_status read_string_keys(const gguf_context* gguf, const char* family,
                                   std::initializer_list<std::pair<const char*, std::string*>> keys);
transcribe_status read_float_keys(const gguf_context* gguf, const char* family,
                                  std::initializer_list<std::pair<const char*, float*>> keys);
// An optional UINT32 key: absent 0, a value above INT32_MAX that maximum,
// another type 4 after "<family>: \"<key>\" has wrong type".
transcribe_status read_optional_count(const gguf_context* gguf, const char* key, const char* family, int32_t& out);

// The language model's keys under a family's "stt.<family>.decoder." prefix.
struct DecoderKeys {
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_intermediate = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act;
    float dec_rms_norm_eps = 0.0f;
    float dec_rope_theta = 0.0f;
    int32_t dec_max_position_embeddings = 0;
    bool dec_tie_word_embeddings = true;
    int32_t dec_vocab_size = 0;
};

// "<prefix>n_layers" (at most max_layers), hidden_size, intermediate_size,
// n_heads, n_kv_heads and head_dim, in that order.
transcribe_status read_decoder_sizes(const gguf_context* gguf, const char* family, const std::string& prefix,
                                     uint32_t max_layers, DecoderKeys& h);
// "<prefix>hidden_act", rms_norm_eps and rope_theta.
transcribe_status read_decoder_act_norms(const gguf_context* gguf, const char* family, const std::string& prefix,
                                         DecoderKeys& h);
// "<prefix>max_position_embeddings" (at most max_positions), the optional
// tie_word_embeddings (tie_absent when absent) and vocab_size.
transcribe_status read_decoder_head_keys(const gguf_context* gguf, const char* family, const std::string& prefix,
                                         uint32_t max_positions, bool tie_absent, DecoderKeys& h);

// The "stt.frontend." keys of a log-mel front end, the fields with the
// values an absent optional key leaves.
struct MelKeys {
    std::string frontend_type;
    int32_t n_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float global_log_mel_max = 1.5f;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode = "reflect";
    std::string mel_norm = "slaney";
    bool center = true;
    int32_t chunk_length = 0;
    int32_t n_samples = 0;
    int32_t nb_max_frames = 0;
};

// Which of the optional front-end keys a family reads.
struct MelKeyRules {
    bool log_mel_max = false;       // "global_log_mel_max", after normalize
    float f_max_absent = -1.0f;     // f_max when the key is absent; below 0 the key is required
    bool windows = true;            // chunk_length, n_samples, nb_max_frames
};

// The front-end keys in order: type, num_mels, sample_rate, n_fft,
// win_length, hop_length, window, normalize, [global_log_mel_max], dither,
// pre_emphasis, f_min, f_max, pad_mode, mel_norm, center, [chunk_length,
// n_samples, nb_max_frames]; the first failure's status (logged with `family`).
transcribe_status read_mel_keys(const gguf_context* gguf, const char* family, MelKeys& h,
                                const MelKeyRules& rules = {});

// The front end of those keys; the other MelConfig fields keep their defaults.
MelConfig mel_config_of(const MelKeys& h);

// A front end of `mel` with the file's optional tables (read_mel_tables)
// into `out`: 0, or 4.
transcribe_status install_mel(const Loader& loader, MelConfig mel, const char* family,
                              std::unique_ptr<MelFrontend>& out);

}  // namespace transcribe::audio_llm
