// Load-time checks of the values a family reads from a model file, shared by
// every family. A family reads its keys with the loader's readers, then
// hands the values that size, divide, index or feed a graph op to one call
// of `all` before anything is sized or built from them:
//
//     if (transcribe_status s = checks::all(k_family, {
//             checks::epsilon("stt.x.layer_norm_eps", h.eps),
//             checks::token("stt.x.eos_id", h.eos_id, h.n_vocab),
//             checks::hop("stt.frontend.hop_length", h.hop, "stt.frontend.win_length", h.win),
//         }); s != TRANSCRIBE_OK) return s;
//
// The first rule that fails logs one error line, "<family>: KV \"<key>\" =
// <value> <what it must be>", and `all` returns 4 (TRANSCRIBE_ERR_GGUF_LOAD),
// the status of every other refused file. Rules hold plain values, so the
// audio-LLM chassis can build its rows from its own key tables.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "ggml.h"
#include "transcribe.h"

namespace transcribe::checks {

// Input audio is 16 kHz; front-end steps are counted in its samples.
inline constexpr int64_t k_input_rate = 16000;
// The shortest hop any front end may take: 1 ms of input, so that a front
// end yields at most 1000 frames per second of audio (real models take 10
// to 20 ms) and its work stays proportional to the audio.
inline constexpr int64_t k_min_hop = k_input_rate / 1000;
// The longest window a front end may be sized for: ten minutes of input
// (real models: 30 s), so that buffers sized from its keys stay bounded.
inline constexpr int64_t k_max_window_samples = 600 * k_input_rate;
// Context positions and decoding budgets no real model reaches (real ones:
// 448 to 32 768), so that caches and masks sized from them stay bounded.
inline constexpr int64_t k_max_positions = int64_t(1) << 20;

struct Rule {
    enum Kind : uint8_t {
        non_negative,  // finite and >= 0 (epsilons, scales, dithers)
        positive,      // finite and > 0 (what divides or takes a logarithm)
        finite,        // any finite value (offsets, biases of a formula)
        float_range,   // finite, within [lo_f, hi_f]
        int_range,     // within [lo, hi]
        token,         // 0 <= value < hi (a vocabulary of hi pieces)
        optional_token,  // -1 (no such token) or a token
        multiple,        // value is a positive multiple of lo (named by other_key)
        hop,             // k_min_hop <= value <= hi (the window, named by other_key)
        window,          // 1 <= value <= hi (the FFT size, named by other_key)
    };
    Kind kind = finite;
    const char* key = "";
    double value = 0;
    int64_t lo = 0;
    int64_t hi = 0;
    double lo_f = 0;
    double hi_f = 0;
    const char* other_key = nullptr;
};

inline Rule epsilon(const char* key, float value) { return {Rule::non_negative, key, value}; }
inline Rule non_negative(const char* key, float value) { return {Rule::non_negative, key, value}; }
inline Rule positive(const char* key, float value) { return {Rule::positive, key, value}; }
inline Rule finite(const char* key, float value) { return {Rule::finite, key, value}; }
inline Rule range(const char* key, float value, double lo, double hi) {
    return {Rule::float_range, key, value, 0, 0, lo, hi};
}
inline Rule range(const char* key, int64_t value, int64_t lo, int64_t hi) {
    return {Rule::int_range, key, static_cast<double>(value), lo, hi};
}
// A count or size that divides or is divided: 1 .. max.
inline Rule count(const char* key, int64_t value, int64_t max) { return range(key, value, 1, max); }
inline Rule token(const char* key, int64_t id, int64_t n_vocab) {
    return {Rule::token, key, static_cast<double>(id), 0, n_vocab};
}
inline Rule optional_token(const char* key, int64_t id, int64_t n_vocab) {
    return {Rule::optional_token, key, static_cast<double>(id), 0, n_vocab};
}
// value % divisor == 0 and value > 0, the divisor being another key's value.
inline Rule multiple_of(const char* key, int64_t value, const char* divisor_key, int64_t divisor) {
    return {Rule::multiple, key, static_cast<double>(value), divisor, 0, 0, 0, divisor_key};
}
// A front end's hop in input samples: at least k_min_hop, at most the window.
inline Rule hop(const char* key, int64_t hop_length, const char* window_key, int64_t win_length) {
    return {Rule::hop, key, static_cast<double>(hop_length), k_min_hop, win_length, 0, 0, window_key};
}
// An analysis window that fits the FFT it is padded into.
inline Rule window(const char* key, int64_t win_length, const char* fft_key, int64_t n_fft) {
    return {Rule::window, key, static_cast<double>(win_length), 1, n_fft, 0, 0, fft_key};
}

// The rules of the shared mel front-end keys, in this order:
// "stt.frontend.hop_length" a hop within "stt.frontend.win_length",
// "stt.frontend.dither" and "stt.frontend.f_min" finite and >= 0,
// "stt.frontend.pre_emphasis" and "stt.frontend.f_max" finite.
std::vector<Rule> mel_frontend(int64_t hop_length, int64_t win_length, float dither, float pre_emphasis, float f_min,
                               float f_max);

// The rules of the optional window keys, each only when set (> 0):
// "stt.frontend.n_samples" within k_max_window_samples and
// "stt.frontend.nb_max_frames" within the frames of that window at the
// shortest hop.
std::vector<Rule> frontend_window(int64_t n_samples, int64_t nb_max_frames);

// 0 when every rule holds; otherwise 4 after one error line for the first
// rule that fails, prefixed with `who`.
transcribe_status all(const char* who, std::initializer_list<Rule> rules);
transcribe_status all(const char* who, const std::vector<Rule>& rules);

// Types a matrix product can take as its weight (float and block-quantised
// types with a conversion to float); integer types are not among them.
bool is_weight_type(ggml_type type);

// 0 when every non-null tensor has a weight type (is_weight_type); else 4
// after "<who>: tensor \"<name>\" has type <type>, which no weight may have".
// For tensors bound without a per-role type list.
transcribe_status weight_types(const char* who, std::initializer_list<const ggml_tensor*> tensors);

}  // namespace transcribe::checks
