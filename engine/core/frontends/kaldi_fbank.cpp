#include "core/frontends/kaldi_fbank.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <utility>

namespace transcribe {
namespace {

constexpr float kPreEmphasis = 0.97f;
constexpr float kLogFloor = 1.1920929e-7f;  // 2^-23
constexpr double kLowFreqHz = 20.0;

double mel_of(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }
double hz_of(double mel) { return 700.0 * (std::exp(mel / 1127.0) - 1.0); }

// In-place forward radix-2 FFT; `twiddles` holds e^(-2*pi*i*j/n) for j < n/2.
void fft_radix2(std::vector<std::complex<double>>& a, const std::vector<std::complex<double>>& twiddles) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const size_t half = len / 2;
        const size_t step = n / len;
        for (size_t start = 0; start < n; start += len) {
            for (size_t k = 0; k < half; ++k) {
                const std::complex<double> w = twiddles[k * step];
                const std::complex<double> u = a[start + k];
                const std::complex<double> v = a[start + k + half];
                const std::complex<double> wv(w.real() * v.real() - w.imag() * v.imag(),
                                              w.real() * v.imag() + w.imag() * v.real());
                a[start + k] = u + wv;
                a[start + k + half] = u - wv;
            }
        }
    }
}

}  // namespace

KaldiFbankFrontend::KaldiFbankFrontend(KaldiFbankParams params) : params_(std::move(params)) {
    while (fft_size_ < params_.frame_length) fft_size_ *= 2;

    const int32_t n_bins = fft_size_ / 2 + 1;
    const int32_t num_mels = std::max(params_.num_mels, 0);
    mel_bank_.assign(static_cast<size_t>(num_mels) * n_bins, 0.0f);
    const double mel_low = mel_of(kLowFreqHz);
    const double mel_high = mel_of(params_.sample_rate / 2.0);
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
    }

    const int32_t length = std::max(params_.frame_length, 0);
    window_.resize(length);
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
    if (pcm == nullptr || length < 1 || shift < 0 || n_samples < static_cast<uint64_t>(length)) return 0;

    const int64_t n_frames = shift == 0 ? 1 : static_cast<int64_t>((n_samples - length) / shift) + 1;
    const int32_t num_mels = std::max(params_.num_mels, 0);
    const size_t n_bins = static_cast<size_t>(fft_size_) / 2 + 1;
    const float scale = params_.upscale_samples ? 32768.0f : 1.0f;

    std::vector<std::complex<double>> twiddles(fft_size_ / 2);
    for (size_t k = 0; k < twiddles.size(); ++k) {
        const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / fft_size_;
        twiddles[k] = {std::cos(angle), std::sin(angle)};
    }
    std::vector<float> frame(length);
    std::vector<std::complex<double>> spectrum(fft_size_);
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
        for (int64_t i = length - 1; i > 0; --i) frame[i] -= kPreEmphasis * frame[i - 1];
        frame[0] *= 1.0f - kPreEmphasis;

        std::fill(spectrum.begin(), spectrum.end(), std::complex<double>());
        for (int64_t i = 0; i < length; ++i) spectrum[i] = frame[i] * window_[i];
        fft_radix2(spectrum, twiddles);
        for (size_t k = 0; k < n_bins; ++k) {
            const double re = spectrum[k].real();
            const double im = spectrum[k].imag();
            power[k] = static_cast<float>(re * re + im * im);
        }

        float* row = features.data() + t * num_mels;
        for (int32_t j = 0; j < num_mels; ++j) {
            const float* weights = mel_bank_.data() + static_cast<size_t>(j) * n_bins;
            float energy = 0.0f;
            for (size_t k = 0; k < n_bins; ++k) energy += weights[k] * power[k];
            row[j] = std::log(std::max(energy, kLogFloor));
        }
    }

    const int64_t lfr_m = std::max(params_.lfr_m, 0);
    const int64_t lfr_n = params_.lfr_n;
    if (lfr_n <= 0) return 0;
    const int64_t n_rows = (n_frames - 1 + lfr_n) / lfr_n;
    const int64_t dim = std::max(params_.feature_dim, 0);
    const int64_t left_pad = (lfr_m - 1) / 2;
    out.assign(static_cast<size_t>(n_rows * dim), 0.0f);
    for (int64_t r = 0; r < n_rows; ++r) {
        float* dst = out.data() + r * dim;
        for (int64_t l = 0; l < lfr_m; ++l) {
            const int64_t pos = r * lfr_n + l;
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
            for (int64_t k = 0; k < dim; ++k) row[k] = (row[k] + params_.cmvn_shift[k]) * params_.cmvn_scale[k];
        }
    }
    return static_cast<int>(n_rows);
}

}  // namespace transcribe
