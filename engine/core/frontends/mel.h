// Log-mel spectrogram front end: padding, framing, threaded power spectra,
// mel projection, logarithm and normalisation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "transcribe.h"

namespace transcribe {

struct MelConfig {
    int32_t sample_rate = 16000;  // Hz
    int32_t num_mels = 128;
    int32_t n_fft = 512;          // FFT length and frame length, samples
    int32_t win_length = 400;     // at most n_fft
    int32_t hop_length = 160;
    float pre_emphasis = 0.97f;   // 0 disables it
    float f_min = 0.0f;           // Hz, computed bank only
    float f_max = 8000.0f;        // Hz, computed bank only
    std::string pad_mode = "reflect";        // "none", "constant", else mirror
    std::string window = "hann_symmetric";   // or "hann_periodic"
    std::string normalize = "per_feature";   // "none", "per_utterance", "global", else per feature
    float global_log_mel_max = 1.5f;
    std::vector<float> mel_filterbank;  // num_mels x (n_fft/2 + 1) when given
    float log_clamp_min = 0.0f;         // > 0: energies raised to it before ln
    std::vector<float> window_values;   // up to win_length values when given
};

// Immutable after construction; compute may run concurrently on one front end.
// A config with a non-positive size, win_length > n_fft, n_fft or num_mels
// beyond the engine's limits (core/limits.h) or a stored filter bank of the
// wrong size builds no tables and refuses every compute.
class MelFrontend {
public:
    explicit MelFrontend(const MelConfig& config);
    ~MelFrontend();
    MelFrontend(MelFrontend&&) noexcept;
    MelFrontend& operator=(MelFrontend&&) noexcept;
    MelFrontend(const MelFrontend&) = delete;
    MelFrontend& operator=(const MelFrontend&) = delete;

    // Log-mel matrix of the buffer into `out`, row-major by mel bin (element
    // (m, t) at m * n_frames_out + t). Returns TRANSCRIBE_OK, or
    // TRANSCRIBE_ERR_INVALID_ARGUMENT with `out` and the counts untouched when
    // the input is null or too short for the pad mode and normalisation.
    // n_threads < 1 means the hardware thread count capped at 8; the result
    // does not depend on it.
    transcribe_status compute(const float* pcm, uint64_t n_samples, std::vector<float>& out, int32_t& n_mels_out,
                              int32_t& n_frames_out, int32_t n_threads) const;

    const MelConfig& config() const { return config_; }
    int32_t n_bins() const { return n_bins_; }
    const std::vector<double>& window() const { return window_; }        // n_fft entries
    const std::vector<float>& mel_filters() const { return mel_filters_; }  // num_mels x n_bins
    // cos/sin(2*pi*i/n_fft); empty when n_fft is a power of two.
    const std::vector<float>& twiddle_cos() const { return twiddle_cos_; }
    const std::vector<float>& twiddle_sin() const { return twiddle_sin_; }

private:
    struct Fft;

    MelConfig config_;
    bool valid_ = false;
    int32_t n_bins_ = 0;
    std::vector<double> window_;
    std::vector<float> mel_filters_;
    std::vector<float> twiddle_cos_;
    std::vector<float> twiddle_sin_;
    // Non-zero span [begin, end) of each filter row, for the projection.
    std::vector<std::pair<int32_t, int32_t>> filter_spans_;
    std::unique_ptr<Fft> fft_;  // double real FFT plan, power-of-two sizes only
};

// Forward DFT of the n real values in `x` as interleaved re/im pairs in
// `out`, single precision. `cos_table`/`sin_table` hold cos/sin(2*pi*i/N) for
// a size N that n divides. `x` needs 3n floats (values, then scratch) and
// `out` 6n floats (result, then scratch).
void mixed_radix_fft_f32(float* x, int64_t n, const float* cos_table, const float* sin_table, int64_t N, float* out);

}  // namespace transcribe
