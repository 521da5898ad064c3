// Kaldi-style log mel filter bank with low-frame-rate stacking and CMVN.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace transcribe {

struct KaldiFbankParams {
    int32_t num_mels = 0;
    int32_t sample_rate = 16000;  // Hz
    int32_t frame_length = 0;     // analysis window, samples
    int32_t frame_shift = 0;      // hop, samples
    int32_t lfr_m = 1;            // frames stacked into one output row
    int32_t lfr_n = 1;            // frames advanced between output rows
    int32_t feature_dim = 0;      // floats per output row; num_mels * lfr_m
    bool upscale_samples = true;  // multiply samples by 32768 first
    bool apply_cmvn = false;
    std::vector<float> cmvn_shift;  // added to each row element
    std::vector<float> cmvn_scale;  // multiplies each element after the shift
};

// Hamming window, pre-emphasis 0.97, DC removal, snip-edges framing, no dither.
// Immutable after construction; compute may run on several threads at once.
class KaldiFbankFrontend {
public:
    // Params beyond the engine's limits (frame_length above max_fft_length,
    // num_mels above max_num_mels, lfr_m or lfr_n above max_lfr, feature_dim
    // above num_mels x lfr_m) build no tables, and every compute returns 0.
    explicit KaldiFbankFrontend(KaldiFbankParams params);

    // Features of the whole buffer into `out` (rows x feature_dim, row-major);
    // returns the row count. Returns 0 with `out` empty when `pcm` is null or
    // shorter than one window. CMVN is skipped when either vector is shorter
    // than feature_dim.
    int compute(const float* pcm, uint64_t n_samples, std::vector<float>& out) const;

    const KaldiFbankParams& params() const { return params_; }
    int32_t fft_size() const { return fft_size_; }
    // num_mels rows of fft_size/2 + 1 weights.
    const std::vector<float>& mel_bank() const { return mel_bank_; }
    const std::vector<float>& window() const { return window_; }

private:
    KaldiFbankParams params_;
    bool in_range_ = false;
    int32_t fft_size_ = 1;
    std::vector<float> mel_bank_;
    std::vector<float> window_;
    std::vector<std::pair<int32_t, int32_t>> bank_spans_;  // non-zero [begin, end) per mel row
};

}  // namespace transcribe
