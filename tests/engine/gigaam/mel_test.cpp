// The gigaam front end and its FFT against plain double-precision references.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "models/gigaam/gigaam.h"
#include "support/gguf_writer.h"

namespace {

using transcribe::gigaam::GigaamMelFrontend;

// Direct O(n²) sum over all n bins. Reducing j * k modulo n keeps the angle within one turn, where
// it is most accurate: for j = k = 399 and n = 400, 159201 becomes 1.
std::vector<std::complex<double>> dft(const std::vector<float>& x) {
    const size_t n = x.size();
    std::vector<std::complex<double>> out(n);
    for (size_t k = 0; k < n; ++k) {
        for (size_t j = 0; j < n; ++j) out[k] += double(x[j]) * std::polar(1.0, -2.0 * M_PI * double(j * k % n) / n);
    }
    return out;
}

// The buffers are larger than the data: the input has room for 2n floats and the output for 8n, of
// which the first 2n are kept as interleaved real and imaginary parts. Taking x by value shields
// the caller's signal.
std::vector<float> fft(std::vector<float> x) {
    const int n = static_cast<int>(x.size());
    x.resize(2 * x.size());
    std::vector<float> out(8 * static_cast<size_t>(n));
    transcribe::gigaam::mixed_radix_fft(x.data(), n, out.data());
    out.resize(2 * static_cast<size_t>(n));
    return out;
}

TEST(GigaamFft, ShortLengthsAreExact) {
    EXPECT_EQ(fft({0.75f}), (std::vector<float>{0.75f, 0.0f}));
    // Sum and difference, 0.5 and 1.0, are exact in binary, so equality can be tested.
    EXPECT_EQ(fft({0.75f, -0.25f}), (std::vector<float>{0.5f, 0.0f, 1.0f, 0.0f}));
}

TEST(GigaamFft, MatchesADoubleDft) {
    // Covers odd, mixed, pure power-of-five and power-of-two lengths, and the 400 used by the
    // front end.
    for (int n : {3, 12, 25, 64, 400}) {
        const std::vector<float> x = test_support::random_values(size_t(n), 40 + n, 1.0f);
        const std::vector<float> got = fft(x);
        const std::vector<std::complex<double>> want = dft(x);
        double largest = 0.0, error = 0.0;
        for (int k = 0; k < n; ++k) {
            largest = std::max(largest, std::abs(want[size_t(k)]));
            error = std::max(error, std::abs(want[size_t(k)] - std::complex<double>(got[2 * size_t(k)], got[2 * size_t(k) + 1])));
        }
        // The bound scales with the largest bin and grows with log2 of the length; at 400 it is
        // about 1.7e-5 of that bin.
        EXPECT_LT(error, 2e-6 * largest * std::log2(n + 1.0)) << n;
    }
}

GigaamMelFrontend frontend(int n_mels, const std::vector<float>& filterbank) {
    GigaamMelFrontend f;
    f.n_fft = 400;
    f.n_bins = 201;
    f.win_length = 400;
    f.hop_length = 160;
    f.n_mels = n_mels;
    f.window.assign(400, 0.0f);
    // A periodic Hann window: dividing by 400, not 399, puts the peak of 1 exactly at sample 200.
    for (int i = 0; i < 400; ++i) f.window[size_t(i)] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * i / 400));
    f.filterbank = filterbank;
    return f;
}

TEST(GigaamMel, FrameCountsWithoutPadding) {
    const GigaamMelFrontend f = frontend(1, std::vector<float>(201, 1.0f));
    struct Case {
        int samples;
        transcribe_status status;
        int frames;
    };
    // Without padding the count is (samples - 400) / 160 + 1: 559 gives 1, 560 gives 2, 16000
    // gives 98. Fewer than 400 cannot fill a window and are refused.
    const Case cases[] = {{16000, TRANSCRIBE_OK, 98}, {400, TRANSCRIBE_OK, 1}, {559, TRANSCRIBE_OK, 1},
                          {560, TRANSCRIBE_OK, 2}, {399, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0}};
    for (const Case& c : cases) {
        const std::vector<float> pcm(size_t(c.samples), 0.1f);
        std::vector<float> out;
        int frames = 0;
        EXPECT_EQ(f.compute(pcm.data(), c.samples, out, frames), c.status) << c.samples;
        EXPECT_EQ(frames, c.frames) << c.samples;
        EXPECT_EQ(out.size(), size_t(c.frames)) << c.samples;
    }
    std::vector<float> out;
    int frames = 0;
    EXPECT_EQ(f.compute(nullptr, 16000, out, frames), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// Band 0 weighs every bin by 1, band 1 every bin by 1e12: silence clamps at
// ln(1e-9) in both, a tone stays in range in band 0 and clamps at ln(1e9) in
// band 1. The values in range match a double DFT of the windowed frame.
TEST(GigaamMel, ClampedLogEnergiesInMelMajorOrder) {
    std::vector<float> bank(2 * 201, 1.0f);
    std::fill(bank.begin() + 201, bank.end(), 1e12f);
    const GigaamMelFrontend f = frontend(2, bank);
    std::vector<float> pcm(400 + 3 * 160, 0.0f);
    // The tone begins at 480, the start of frame 3, so frame 0 is pure silence and frame 3 pure
    // tone. It has 16 samples per cycle, hence 25 whole cycles per window.
    for (size_t i = 480; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(2.0f * float(M_PI) * 1000.0f * float(i) / 16000.0f);
    std::vector<float> out;
    int frames = 0;
    ASSERT_EQ(f.compute(pcm.data(), int(pcm.size()), out, frames), TRANSCRIBE_OK);
    ASSERT_EQ(frames, 4);
    const float floor = std::log(1e-9f), ceiling = std::log(1e9f);
    EXPECT_FLOAT_EQ(out[0], floor);       // band 0, frame 0: silence
    // Values of one band are adjacent, so band 1 starts at index 4, the frame count.
    EXPECT_FLOAT_EQ(out[4 + 0], floor);   // band 1, frame 0
    EXPECT_FLOAT_EQ(out[4 + 3], ceiling); // band 1, frame 3: loud
    std::vector<float> windowed(400);
    for (size_t j = 0; j < 400; ++j) windowed[j] = pcm[3 * 160 + j] * f.window[j];
    const std::vector<std::complex<double>> spectrum = dft(windowed);
    double energy = 0.0;
    // std::norm is the squared magnitude. The sum is about 1350, whose logarithm of 7.2 lies well
    // inside the clamps near -20.7 and 20.7.
    for (int k = 0; k < 201; ++k) energy += std::norm(spectrum[size_t(k)]);
    EXPECT_NEAR(out[3], std::log(energy), 1e-4);
}

}  // namespace
