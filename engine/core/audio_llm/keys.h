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

// The front-end keys into a hyperparameter record with the fields
// frontend_type, n_mels, sample_rate, n_fft, win_length, hop_length, window,
// normalize, dither, pre_emphasis, f_min, f_max, pad_mode ("reflect" when
// absent), mel_norm ("slaney"), center (true), chunk_length, n_samples and
// nb_max_frames (0), read in that order.
template <typename H>
transcribe_status read_mel_frontend_keys(const gguf_context* gguf, const char* family, H& h) {
    if (transcribe_status s = read_string_keys(gguf, family, {{"stt.frontend.type", &h.frontend_type}});
        s != TRANSCRIBE_OK) {
        return s;
    }
    const U32Row<H> sizes[] = {
        {"stt.frontend.num_mels", &H::n_mels, limits::max_num_mels},
        {"stt.frontend.sample_rate", &H::sample_rate, limits::max_sample_rate},
        {"stt.frontend.n_fft", &H::n_fft, limits::max_fft_length},
        {"stt.frontend.win_length", &H::win_length, limits::max_fft_length},
        {"stt.frontend.hop_length", &H::hop_length, limits::max_fft_length},
    };
    if (transcribe_status s = read_u32_rows(gguf, sizes, std::size(sizes), family, h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = read_string_keys(
            gguf, family, {{"stt.frontend.window", &h.window}, {"stt.frontend.normalize", &h.normalize}});
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_float_keys(gguf, family,
                                              {{"stt.frontend.dither", &h.dither},
                                               {"stt.frontend.pre_emphasis", &h.pre_emphasis},
                                               {"stt.frontend.f_min", &h.f_min},
                                               {"stt.frontend.f_max", &h.f_max}});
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
    for (auto [key, field] :
         {std::pair{"stt.frontend.chunk_length", &h.chunk_length}, std::pair{"stt.frontend.n_samples", &h.n_samples},
          std::pair{"stt.frontend.nb_max_frames", &h.nb_max_frames}}) {
        if (transcribe_status s = read_optional_count(gguf, key, family, *field); s != TRANSCRIBE_OK) return s;
    }
    return TRANSCRIBE_OK;
}

// The front end of those keys; the other MelConfig fields keep their defaults.
template <typename H>
MelConfig mel_config_of(const H& h) {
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
    return mel;
}

// A front end of `mel` with the file's optional tables (read_mel_tables)
// into `out`: 0, or 4.
transcribe_status install_mel(const Loader& loader, MelConfig mel, const char* family,
                              std::unique_ptr<MelFrontend>& out);

}  // namespace transcribe::audio_llm
