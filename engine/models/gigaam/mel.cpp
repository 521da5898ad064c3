/*
 * Turns PCM samples into log-mel features. GigaamMelFrontend::init copies sizes, window and
 * filterbank out of the loaded weights, so it has to run after their data is in place and before
 * compute. For each frame compute applies the window, runs fft, takes the power spectrum, weights
 * it with the filterbank and stores clamped logarithms. The transform halves even lengths
 * recursively and ends in a direct sum at the odd factor, with working space taken from the tails
 * of the caller's own buffers.
 */
#include <algorithm>
#include <cmath>
#include <memory>

#include "ggml-backend.h"
#include "models/gigaam/gigaam.h"

namespace transcribe::gigaam {

namespace {

constexpr double k_two_pi = 6.283185307179586476925286766559;
// Energies are clamped to this range before the logarithm, so silence gives about -20.7 instead of
// minus infinity, and the largest result is about 20.7.
constexpr float k_energy_floor = 1e-9f;
constexpr float k_energy_ceiling = 1e9f;
// Odd leaf lengths up to this get their cosines and sines tabulated once per
// call of compute (the same values the plain transform evaluates per term).
constexpr int k_max_tabulated_leaf = 255;

// cos and sin of (k * -2pi * j) / n for the n x n pairs of one odd leaf.
struct LeafTable {
    int n = 0;
    // Row-major by output index: entry (k, j) sits at k * n + j. The largest leaf, 255, takes
    // 65025 doubles in each table.
    std::vector<double> cos_values;
    std::vector<double> sin_values;

    explicit LeafTable(int leaf) : n(leaf) {
        cos_values.resize(static_cast<size_t>(n) * static_cast<size_t>(n));
        sin_values.resize(cos_values.size());
        for (int k = 0; k < n; ++k) {
            for (int j = 0; j < n; ++j) {
                // Keep this expression identical to the one in direct_dft; otherwise tabulated and
                // untabulated transforms would round differently.
                const double theta = (static_cast<double>(k) * -k_two_pi * static_cast<double>(j)) / n;
                cos_values[static_cast<size_t>(k) * n + j] = std::cos(theta);
                sin_values[static_cast<size_t>(k) * n + j] = std::sin(theta);
            }
        }
    }
};

// Quadratic sum for one odd length. Results are interleaved as re, im, so out receives 2n floats;
// sums run in double and are rounded once at the end.
void direct_dft(const float* x, int n, float* out, const LeafTable* table) {
    for (int k = 0; k < n; ++k) {
        double re = 0.0;
        double im = 0.0;
        for (int j = 0; j < n; ++j) {
            double c = 0.0, s = 0.0;
            if (table != nullptr) {
                c = table->cos_values[static_cast<size_t>(k) * n + j];
                s = table->sin_values[static_cast<size_t>(k) * n + j];
            } else {
                const double theta = (static_cast<double>(k) * -k_two_pi * static_cast<double>(j)) / n;
                c = std::cos(theta);
                s = std::sin(theta);
            }
            re += static_cast<double>(x[j]) * c;
            im += static_cast<double>(x[j]) * s;
        }
        out[2 * k] = static_cast<float>(re);
        out[2 * k + 1] = static_cast<float>(im);
    }
}

// Needs 2n floats at x and fewer than 6n at out; for n = 8 the recursion reaches 44 floats of out.
// The first n values of x stay unchanged, while everything behind them is scratch.
void fft(float* x, int n, float* out, const LeafTable* table) {
    if (n == 1) {
        out[0] = x[0];
        out[1] = 0.0f;
        return;
    }
    if (n % 2 == 1) {
        direct_dft(x, n, out, table != nullptr && table->n == n ? table : nullptr);
        return;
    }
    const int half = n / 2;
    float* sub = x + n;
    for (int j = 0; j < half; ++j) sub[j] = x[2 * j];
    // The even half must be transformed first. Its result fills out[2n, 3n), but its deeper
    // scratch can run past 3n, where the odd half's result is written next.
    fft(sub, half, out + 2 * n, table);
    for (int j = 0; j < half; ++j) sub[j] = x[2 * j + 1];
    fft(sub, half, out + 3 * n, table);
    const float* even = out + 2 * n;
    const float* odd = out + 3 * n;
    for (int k = 0; k < half; ++k) {
        const double theta = (static_cast<double>(k) * -k_two_pi) / n;
        const float c = static_cast<float>(std::cos(theta));
        const float s = static_cast<float>(std::sin(theta));
        const float e_re = even[2 * k], e_im = even[2 * k + 1];
        const float o_re = odd[2 * k], o_im = odd[2 * k + 1];
        out[2 * k] = e_re + c * o_re - s * o_im;
        out[2 * k + 1] = e_im + s * o_re + c * o_im;
        // The factor for k + half is the negative of the one for k, so one cosine and sine pair
        // serves two outputs.
        out[2 * (k + half)] = e_re - c * o_re + s * o_im;
        out[2 * (k + half) + 1] = e_im - s * o_re - c * o_im;
    }
}

// 320 gives 5, 400 gives 25 and 512 gives 1. The n > 1 test also ends the loop for 0, which would
// otherwise halve forever.
int odd_part(int n) {
    while (n > 1 && n % 2 == 0) n /= 2;
    return n;
}

// The vector ends up with exactly count entries whatever happens; a null tensor, another element
// count or a type other than F32 leaves them zero.
void copy_tensor(const ggml_tensor* tensor, size_t count, std::vector<float>& out) {
    out.assign(count, 0.0f);
    if (tensor == nullptr || static_cast<size_t>(ggml_nelements(tensor)) != count || tensor->type != GGML_TYPE_F32) {
        return;
    }
    ggml_backend_tensor_get(tensor, out.data(), 0, count * sizeof(float));
}

}  // namespace

// Public entry without tables. The buffers must be as large as fft needs, and the tail of x is
// overwritten.
void mixed_radix_fft(float* x, int n, float* out) {
    if (x == nullptr || out == nullptr || n < 1) return;
    fft(x, n, out, nullptr);
}

void GigaamMelFrontend::init(const GigaamHParams& h, const GigaamWeights& w) {
    n_bins = h.n_fft / 2 + 1;
    n_mels = h.num_mels;
    n_fft = h.n_fft;
    win_length = h.win_length;
    hop_length = h.hop_length;
    // Clamping at zero keeps a negative size from turning into a huge size_t.
    copy_tensor(w.window, static_cast<size_t>(std::max(win_length, 0)), window);
    copy_tensor(w.mel_filterbank, static_cast<size_t>(std::max(n_bins, 0)) * static_cast<size_t>(std::max(n_mels, 0)),
                filterbank);
}

// Working buffers are local to the call, and the frontend itself is not changed. On invalid
// arguments out and n_frames are left as they were.
transcribe_status GigaamMelFrontend::compute(const float* pcm, int n_samples, std::vector<float>& out,
                                             int& n_frames) const {
    if (pcm == nullptr || n_samples < win_length || win_length < 1 || win_length > n_fft) {
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    // Only windows that fit completely count, and leftover samples are dropped. 16000 samples with
    // window 320 and hop 160 give 15680 / 160 + 1 = 99 frames.
    const int frames = hop_length > 0 ? (n_samples - win_length) / hop_length + 1 : 1;
    const size_t n_frames_z = static_cast<size_t>(frames);
    out.assign(n_frames_z * static_cast<size_t>(n_mels), 0.0f);
    // Twice and eight times n_fft cover the scratch space that fft uses behind its input and
    // output.
    std::vector<float> frame(2 * static_cast<size_t>(n_fft));
    std::vector<float> spectrum(8 * static_cast<size_t>(n_fft));
    std::vector<float> power(static_cast<size_t>(n_bins));
    const int leaf = odd_part(n_fft);
    const LeafTable* table = nullptr;
    std::unique_ptr<LeafTable> leaf_table;
    // A power of two ends at length 1, which fft handles without any cosine, so no table is built.
    if (leaf > 1 && leaf <= k_max_tabulated_leaf) {
        leaf_table = std::make_unique<LeafTable>(leaf);
        table = leaf_table.get();
    }
    for (int i = 0; i < frames; ++i) {
        const float* samples = pcm + static_cast<size_t>(i) * static_cast<size_t>(hop_length);
        std::fill(frame.begin(), frame.begin() + n_fft, 0.0f);
        for (int j = 0; j < win_length; ++j) frame[static_cast<size_t>(j)] = samples[j] * window[static_cast<size_t>(j)];
        fft(frame.data(), n_fft, spectrum.data(), table);
        // For real input the upper half of the spectrum mirrors the lower, so n_fft / 2 + 1 bins
        // are enough.
        for (int k = 0; k < n_bins; ++k) {
            const float re = spectrum[2 * static_cast<size_t>(k)];
            const float im = spectrum[2 * static_cast<size_t>(k) + 1];
            power[static_cast<size_t>(k)] = re * re + im * im;
        }
        for (int j = 0; j < n_mels; ++j) {
            const float* weights = filterbank.data() + static_cast<size_t>(j) * static_cast<size_t>(n_bins);
            float energy = 0.0f;
            for (int k = 0; k < n_bins; ++k) energy += weights[k] * power[static_cast<size_t>(k)];
            // Time runs fastest: all frames of band 0, then band 1. This matches the [n, num_mels]
            // layout of mel_in in the encoder graph.
            out[static_cast<size_t>(j) * n_frames_z + static_cast<size_t>(i)] =
                std::log(std::min(std::max(energy, k_energy_floor), k_energy_ceiling));
        }
    }
    n_frames = frames;
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::gigaam
