/*
 * Reads a model file's GGUF metadata into DecoderKeys and MelKeys, then turns the latter into a
 * mel front end. The string and float list readers are the base; the decoder and front-end readers
 * mix them with bounded integer rows and optional reads. Reading stops at the first status other
 * than TRANSCRIBE_OK, so the order of the reads decides which bad key ends the load. For audio,
 * read_mel_keys fills MelKeys, mel_config_of copies it into a MelConfig, and install_mel builds
 * the front end from such a config.
 */
#include "core/audio_llm/keys.h"

#include <cstdint>
#include <iterator>
#include <string>

#include "core/weights.h"

namespace transcribe::audio_llm {

// Writes straight through the field pointers, so none may be null. Fields listed before a failing
// key already hold their new values, which leaves the record half filled on error. An empty list
// succeeds.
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
            // Clamped before the cast because a plain conversion would turn large values negative:
            // 3000000000 becomes 2147483647 here, not -1294967296.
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

namespace {

// An optional f32 key: absent keeps `out`, another type 4.
transcribe_status read_optional_float(const gguf_context* gguf, const char* key, const char* family, float& out) {
    // `out` goes to the reader directly and KV_ABSENT counts as success, so the caller must store
    // its default in `out` before the call.
    switch (read_float32_kv(gguf, key, out)) {
        case KV_OK:
        case KV_ABSENT: return TRANSCRIBE_OK;
        case KV_WRONG_TYPE: break;
    }
    return refuse_load("%s: \"%s\" has wrong type", family, key);
}

}  // namespace

transcribe_status read_decoder_sizes(const gguf_context* gguf, const char* family, const std::string& prefix,
                                     uint32_t max_layers, DecoderKeys& h) {
    // The rows below hold bare c_str() pointers into these strings, so the array has to stay alive
    // until read_u32_rows returns. The prefix must bring its own final dot: "x.decoder." gives
    // "x.decoder.n_layers".
    const std::string names[] = {prefix + "n_layers", prefix + "hidden_size", prefix + "intermediate_size",
                                 prefix + "n_heads",  prefix + "n_kv_heads",  prefix + "head_dim"};
    // Each row pairs a key with the DecoderKeys member it fills and an upper bound. Only the layer
    // bound comes from the caller; the feed-forward width may be four times the widest model.
    const U32Row<DecoderKeys> sizes[] = {
        {names[0].c_str(), &DecoderKeys::dec_n_layers, max_layers},
        {names[1].c_str(), &DecoderKeys::dec_hidden, limits::max_model_width},
        {names[2].c_str(), &DecoderKeys::dec_intermediate, 4 * limits::max_model_width},
        {names[3].c_str(), &DecoderKeys::dec_n_heads, limits::max_heads},
        {names[4].c_str(), &DecoderKeys::dec_n_kv_heads, limits::max_heads},
        {names[5].c_str(), &DecoderKeys::dec_head_dim, limits::max_model_width},
    };
    return read_u32_rows(gguf, sizes, std::size(sizes), family, h);
}

transcribe_status read_decoder_act_norms(const gguf_context* gguf, const char* family, const std::string& prefix,
                                         DecoderKeys& h) {
    // The temporary key string lives to the end of this full expression, so its c_str() is valid
    // for the whole call.
    if (transcribe_status s = read_string_keys(gguf, family, {{(prefix + "hidden_act").c_str(), &h.dec_hidden_act}});
        s != TRANSCRIBE_OK) {
        return s;
    }
    const std::string eps = prefix + "rms_norm_eps", theta = prefix + "rope_theta";
    return read_float_keys(gguf, family, {{eps.c_str(), &h.dec_rms_norm_eps}, {theta.c_str(), &h.dec_rope_theta}});
}

transcribe_status read_decoder_head_keys(const gguf_context* gguf, const char* family, const std::string& prefix,
                                         uint32_t max_positions, bool tie_absent, DecoderKeys& h) {
    const std::string positions = prefix + "max_position_embeddings", vocab = prefix + "vocab_size";
    // Positions and vocabulary are separate one-row tables because the optional tie flag is read
    // between them; merging them would change which failure comes first.
    const U32Row<DecoderKeys> position_row[] = {
        {positions.c_str(), &DecoderKeys::dec_max_position_embeddings, max_positions}};
    if (transcribe_status s = read_u32_rows(gguf, position_row, 1, family, h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = read_optional_bool_kv(gguf, (prefix + "tie_word_embeddings").c_str(), family, tie_absent,
                                                    h.dec_tie_word_embeddings);
        s != TRANSCRIBE_OK) {
        return s;
    }
    const U32Row<DecoderKeys> vocab_row[] = {
        {vocab.c_str(), &DecoderKeys::dec_vocab_size, static_cast<uint32_t>(limits::max_vocab)}};
    return read_u32_rows(gguf, vocab_row, 1, family, h);
}

transcribe_status read_mel_keys(const gguf_context* gguf, const char* family, MelKeys& h, const MelKeyRules& rules) {
    if (transcribe_status s = read_string_keys(gguf, family, {{"stt.frontend.type", &h.frontend_type}});
        s != TRANSCRIBE_OK) {
        return s;
    }
    const U32Row<MelKeys> sizes[] = {
        {"stt.frontend.num_mels", &MelKeys::n_mels, limits::max_num_mels},
        {"stt.frontend.sample_rate", &MelKeys::sample_rate, limits::max_sample_rate},
        {"stt.frontend.n_fft", &MelKeys::n_fft, limits::max_fft_length},
        {"stt.frontend.win_length", &MelKeys::win_length, limits::max_fft_length},
        {"stt.frontend.hop_length", &MelKeys::hop_length, limits::max_fft_length},
    };
    if (transcribe_status s = read_u32_rows(gguf, sizes, std::size(sizes), family, h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = read_string_keys(
            gguf, family, {{"stt.frontend.window", &h.window}, {"stt.frontend.normalize", &h.normalize}});
        s != TRANSCRIBE_OK) {
        return s;
    }
    // With the rule off the key is ignored even if the file has it, and global_log_mel_max keeps
    // the value `h` came with, 1.5 in a new MelKeys.
    if (rules.log_mel_max) {
        if (transcribe_status s =
                read_optional_float(gguf, "stt.frontend.global_log_mel_max", family, h.global_log_mel_max);
            s != TRANSCRIBE_OK) {
            return s;
        }
    }
    if (transcribe_status s = read_float_keys(gguf, family,
                                              {{"stt.frontend.dither", &h.dither},
                                               {"stt.frontend.pre_emphasis", &h.pre_emphasis},
                                               {"stt.frontend.f_min", &h.f_min}});
        s != TRANSCRIBE_OK) {
        return s;
    }
    // The sign of f_max_absent picks the mode. With 8000 a file without the key gets 8000, stored
    // first because an absent key leaves the field alone; 0 is a valid default too. With the
    // rules' own -1 the key is required and its absence ends the load.
    if (rules.f_max_absent >= 0.0f) {
        h.f_max = rules.f_max_absent;
        if (transcribe_status s = read_optional_float(gguf, "stt.frontend.f_max", family, h.f_max);
            s != TRANSCRIBE_OK) {
            return s;
        }
    } else if (transcribe_status s = read_float_keys(gguf, family, {{"stt.frontend.f_max", &h.f_max}});
               s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_optional_string_kv(gguf, "stt.frontend.pad_mode", family, "reflect", h.pad_mode);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_optional_string_kv(gguf, "stt.frontend.mel_norm", family, "slaney", h.mel_norm);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_optional_bool_kv(gguf, "stt.frontend.center", family, true, h.center);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // A family without these windows leaves the three counts as they were, 0 in a new MelKeys,
    // which is also what an absent key gives.
    if (!rules.windows) return TRANSCRIBE_OK;
    for (auto [key, field] :
         {std::pair{"stt.frontend.chunk_length", &h.chunk_length}, std::pair{"stt.frontend.n_samples", &h.n_samples},
          std::pair{"stt.frontend.nb_max_frames", &h.nb_max_frames}}) {
        if (transcribe_status s = read_optional_count(gguf, key, family, *field); s != TRANSCRIBE_OK) return s;
    }
    return TRANSCRIBE_OK;
}

// Copies only what MelConfig takes from the keys. The dither, mel_norm, center and window counts
// stay in MelKeys, so a caller that needs them must keep `h`.
MelConfig mel_config_of(const MelKeys& h) {
    MelConfig mel;
    mel.sample_rate = h.sample_rate;
    mel.num_mels = h.n_mels;
    mel.n_fft = h.n_fft;
    mel.win_length = h.win_length;
    mel.hop_length = h.hop_length;
    mel.pre_emphasis = h.pre_emphasis;
    mel.f_min = h.f_min;
    mel.f_max = h.f_max;
    mel.pad_mode = h.pad_mode;
    mel.window = h.window;
    mel.normalize = h.normalize;
    mel.global_log_mel_max = h.global_log_mel_max;
    return mel;
}

// `mel` is taken by value, so reading the tables works on a private copy and the caller's config
// stays as it was. `out` is assigned only after the tables were read; on failure it keeps what it
// held.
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
