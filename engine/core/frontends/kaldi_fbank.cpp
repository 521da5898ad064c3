/*
 * Turns samples into stacked log mel rows. The constructor derives the FFT size, the mel weights
 * with their non-zero spans, and the window; compute only reads these and keeps its working
 * buffers local. Frames pass through mean removal, pre-emphasis, window, FFT, power and log mel
 * before being stacked into rows and, if asked, shifted and scaled. Parameters out of range leave
 * in_range_ false, which makes compute return before it touches a table.
 */
#include "core/frontends/kaldi_fbank.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "core/limits.h"

namespace transcribe {
namespace {

constexpr float kPreEmphasis = 0.97f;
constexpr float kLogFloor = 1.1920929e-7f;  // 2^-23
constexpr double kLowFreqHz = 20.0;

// Inverse of hz_of; 1000 Hz comes out at about 1000 mel.
double mel_of(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }
double hz_of(double mel) { return 700.0 * (std::exp(mel / 1127.0) - 1.0); }

// In-place forward radix-2 FFT of n = re.size() complex values held as
// separate real and imaginary parts; `tw_re`/`tw_im` hold e^(-2*pi*i*j/n)
// for j < n/2.
void fft_radix2(std::vector<double>& re, std::vector<double>& im, const std::vector<double>& tw_re,
                const std::vector<double>& tw_im) {
    const size_t n = re.size();
    // Puts the input into bit-reversed order. j counts like i but carries from the top bit down:
    // for n = 8, i = 1, 2, 3 gives j = 4, 2, 6. Swapping only when i < j moves a pair once; a
    // second swap would undo it. n must be a power of two.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const size_t half = len / 2;
        // One table serves all stages: the factor k of a stage of length len is entry k * n / len,
        // so n = 512 and len = 8 step by 64.
        const size_t step = n / len;
        for (size_t start = 0; start < n; start += len) {
            double* a_re = re.data() + start;
            double* a_im = im.data() + start;
            double* b_re = a_re + half;
            double* b_im = a_im + half;
            for (size_t k = 0; k < half; ++k) {
                const double w_re = tw_re[k * step];
                const double w_im = tw_im[k * step];
                const double v_re = w_re * b_re[k] - w_im * b_im[k];
                const double v_im = w_re * b_im[k] + w_im * b_re[k];
                const double u_re = a_re[k];
                const double u_im = a_im[k];
                a_re[k] = u_re + v_re;
                a_im[k] = u_im + v_im;
                b_re[k] = u_re - v_re;
                b_im[k] = u_im - v_im;
            }
        }
    }
}

}  // namespace

KaldiFbankFrontend::KaldiFbankFrontend(KaldiFbankParams params) : params_(std::move(params)) {
    // Negative counts are taken as 0, and the 64-bit product of two 32-bit values cannot overflow.
    const int64_t stacked = int64_t(std::max(params_.num_mels, 0)) * std::max(params_.lfr_m, 0);
    in_range_ = params_.frame_length <= limits::max_fft_length && params_.num_mels <= limits::max_num_mels &&
                params_.lfr_m <= limits::max_lfr && params_.lfr_n <= limits::max_lfr &&
                params_.feature_dim <= std::max<int64_t>(stacked, 0);
    // Must come before the size is doubled up to frame_length, which could overflow for a huge
    // length, and before any table is allocated.
    if (!in_range_) return;
    while (fft_size_ < params_.frame_length) fft_size_ *= 2;

    // The spectrum of real input is symmetric, so half of it is enough: a frame of 400 samples
    // gives an FFT of 512 and 257 bins.
    const int32_t n_bins = fft_size_ / 2 + 1;
    const int32_t num_mels = std::max(params_.num_mels, 0);
    mel_bank_.assign(static_cast<size_t>(num_mels) * n_bins, 0.0f);
    const double mel_low = mel_of(kLowFreqHz);
    const double mel_high = mel_of(params_.sample_rate / 2.0);
    // num_mels + 2 points lie evenly on the mel scale. Band j runs over points j, j + 1 and j + 2,
    // so neighbouring triangles overlap.
    const double mel_step = (mel_high - mel_low) / (num_mels + 1);
    for (int32_t j = 0; j < num_mels; ++j) {
        const double left = hz_of(mel_low + j * mel_step);
        const double centre = hz_of(mel_low + (j + 1) * mel_step);
        const double right = hz_of(mel_low + (j + 2) * mel_step);
        for (int32_t k = 0; k < n_bins; ++k) {
            const double f = static_cast<double>(k) * params_.sample_rate / fft_size_;
            if (!(f > left && f < right)) continue;
            const double weight = f <= centre ? (f - left) / (centre - left) : (right - f) / (right - centre);
            mel_bank_[static_cast<size_t>(j) * n_bins + k] = static_cast<float>(std::max(weight, 0.0));
        }
        const float* row = mel_bank_.data() + static_cast<size_t>(j) * n_bins;
        int32_t begin = 0;
        int32_t end = n_bins;
        while (begin < end && row[begin] == 0.0f) ++begin;
        while (end > begin && row[end - 1] == 0.0f) --end;
        // A band too narrow to hold any bin gets an empty span, and its energy then falls to the
        // log floor.
        bank_spans_.emplace_back(begin, end);
    }

    const int32_t length = std::max(params_.frame_length, 0);
    window_.resize(length);
    // The formula below would divide by zero for a single sample.
    if (length == 1) {
        window_[0] = 1.0f;
    } else {
        for (int32_t i = 0; i < length; ++i) {
            window_[i] = static_cast<float>(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * i / (length - 1)));
        }
    }
}

int KaldiFbankFrontend::compute(const float* pcm, uint64_t n_samples, std::vector<float>& out) const {
    out.clear();
    const int64_t length = params_.frame_length;
    const int64_t shift = params_.frame_shift;
    // A window of no samples or a backwards hop frames nothing.
    if (!in_range_ || pcm == nullptr || length < 1 || shift < 0 || n_samples < static_cast<uint64_t>(length)) return 0;

    // Only windows that fit whole are counted: 16000 samples with length 400 and shift 160 give
    // 15600 / 160 + 1 = 98. A shift of 0 would divide by zero, so it yields one frame.
    const int64_t n_frames = shift == 0 ? 1 : static_cast<int64_t>((n_samples - length) / shift) + 1;
    const int32_t num_mels = std::max(params_.num_mels, 0);
    const size_t n_bins = static_cast<size_t>(fft_size_) / 2 + 1;
    const float scale = params_.upscale_samples ? 32768.0f : 1.0f;

    std::vector<double> tw_re(fft_size_ / 2);
    std::vector<double> tw_im(fft_size_ / 2);
    for (size_t k = 0; k < tw_re.size(); ++k) {
        const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / fft_size_;
        tw_re[k] = std::cos(angle);
        tw_im[k] = std::sin(angle);
    }
    std::vector<float> frame(length);
    std::vector<double> spec_re(fft_size_);
    std::vector<double> spec_im(fft_size_);
    std::vector<float> power(n_bins);
    std::vector<float> features(static_cast<size_t>(n_frames) * num_mels);

    for (int64_t t = 0; t < n_frames; ++t) {
        const float* src = pcm + t * shift;
        double sum = 0.0;
        for (int64_t i = 0; i < length; ++i) {
            frame[i] = src[i] * scale;
            sum += frame[i];
        }
        const float mean = static_cast<float>(sum / static_cast<double>(length));
        for (float& v : frame) v -= mean;
        // Runs from the end so that frame[i - 1] is still the unfiltered sample when it is read.
        // The first sample has no predecessor and serves as its own, which leaves 0.03 of it.
        for (int64_t i = length - 1; i > 0; --i) frame[i] -= kPreEmphasis * frame[i - 1];
        frame[0] *= 1.0f - kPreEmphasis;

        // The FFT works in place, so the previous frame's spectrum must be cleared; the zeros past
        // length are also the padding up to fft_size_.
        std::fill(spec_re.begin(), spec_re.end(), 0.0);
        std::fill(spec_im.begin(), spec_im.end(), 0.0);
        for (int64_t i = 0; i < length; ++i) spec_re[i] = frame[i] * window_[i];
        fft_radix2(spec_re, spec_im, tw_re, tw_im);
        for (size_t k = 0; k < n_bins; ++k) {
            power[k] = static_cast<float>(spec_re[k] * spec_re[k] + spec_im[k] * spec_im[k]);
        }

        float* row = features.data() + t * num_mels;
        for (int32_t j = 0; j < num_mels; ++j) {
            // Zero weights add exactly nothing to the f32 sum, so they are skipped.
            const float* weights = mel_bank_.data() + static_cast<size_t>(j) * n_bins;
            const auto [begin, end] = bank_spans_[j];
            float energy = 0.0f;
            for (int32_t k = begin; k < end; ++k) energy += weights[k] * power[k];
            // Without the floor, silence would give minus infinity; with it, the lowest value is
            // about -15.94.
            row[j] = std::log(std::max(energy, kLogFloor));
        }
    }

    const int64_t lfr_m = std::max(params_.lfr_m, 0);
    const int64_t lfr_n = params_.lfr_n;
    if (lfr_n <= 0) return 0;
    // Rounds up, so the last frames still get a row: 98 frames at lfr_n = 6 give 103 / 6 = 17
    // rows.
    const int64_t n_rows = (n_frames - 1 + lfr_n) / lfr_n;
    const int64_t dim = std::max(params_.feature_dim, 0);
    const int64_t left_pad = (lfr_m - 1) / 2;
    out.assign(static_cast<size_t>(n_rows * dim), 0.0f);
    for (int64_t r = 0; r < n_rows; ++r) {
        float* dst = out.data() + r * dim;
        for (int64_t l = 0; l < lfr_m; ++l) {
            const int64_t pos = r * lfr_n + l;
            // Repeats the first and last frames past the ends. With lfr_m = 7 the left pad is 3,
            // so row 0 stacks frames 0, 0, 0, 0, 1, 2, 3; of 98 frames at lfr_n = 6, row 16 stacks
            // 93 to 97 and then 97 twice more.
            const int64_t s = pos < left_pad ? 0 : std::min(pos - left_pad, n_frames - 1);
            // Slots past feature_dim are dropped so a short row never overruns.
            const int64_t offset = l * num_mels;
            const int64_t count = std::min<int64_t>(num_mels, dim - offset);
            if (count <= 0) break;
            std::copy_n(features.data() + s * num_mels, count, dst + offset);
        }
    }

    const bool cmvn_usable = params_.cmvn_shift.size() >= static_cast<size_t>(dim) &&
                             params_.cmvn_scale.size() >= static_cast<size_t>(dim);
    if (params_.apply_cmvn && dim > 0 && cmvn_usable) {
        for (int64_t r = 0; r < n_rows; ++r) {
            float* row = out.data() + r * dim;
            // The shift is added before scaling, so cmvn_shift is in log mel units.
            for (int64_t k = 0; k < dim; ++k) row[k] = (row[k] + params_.cmvn_shift[k]) * params_.cmvn_scale[k];
        }
    }
    return static_cast<int>(n_rows);
}

}  // namespace transcribe
