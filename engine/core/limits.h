// Sizes no real model reaches. A file that asks for more is refused at load,
// and the shared front ends build nothing beyond them, so a damaged file
// cannot make the engine ask for absurd amounts of memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace transcribe::limits {

inline constexpr int32_t max_fft_length = 1 << 15;   // samples: FFT size, analysis window and hop
inline constexpr int32_t max_num_mels = 512;
inline constexpr int32_t max_lfr = 64;               // frames stacked into, or advanced between, LFR rows
inline constexpr int32_t max_sample_rate = 192000;   // Hz
inline constexpr int32_t max_model_width = 1 << 16;  // a layer's input, model or feed-forward width
inline constexpr int32_t max_heads = 1024;
inline constexpr int32_t max_kernel_size = 1023;     // taps of a convolution over time
inline constexpr size_t max_vocab = size_t(1) << 20;         // tokenizer pieces
inline constexpr size_t max_merges = size_t(1) << 22;        // tokenizer merge rules
inline constexpr size_t max_list_entries = size_t(1) << 16;  // language and translation lists

// out = a + b; false (out untouched) when it does not fit in size_t.
inline bool add_size(size_t a, size_t b, size_t& out) {
    size_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return false;
    out = sum;
    return true;
}

}  // namespace transcribe::limits
