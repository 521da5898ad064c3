#include "core/frontends/kaldi_fbank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "core/limits.h"
#include "engine/frontends/test_signals.h"

namespace {

using transcribe::KaldiFbankFrontend;
using transcribe::KaldiFbankParams;

constexpr float kFloor = -15.942385f;  // ln(2^-23)

KaldiFbankParams params(int frame_length = 400, int frame_shift = 160, int lfr_m = 7, int lfr_n = 6,
                        int num_mels = 80) {
    KaldiFbankParams p;
    p.num_mels = num_mels;
    p.frame_length = frame_length;
    p.frame_shift = frame_shift;
    p.lfr_m = lfr_m;
    p.lfr_n = lfr_n;
    p.feature_dim = num_mels * lfr_m;
    return p;
}

// A signal whose frames all differ: a tone growing louder.
std::vector<float> ramp_tone(size_t n) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(1e-4 * i * std::sin(0.3 * i));
    return x;
}

TEST(KaldiFbank, RowCounts) {
    struct Case {
        uint64_t n_samples;
        int frame_length, frame_shift, lfr_m, lfr_n;
        int rows;
    };
    const Case cases[] = {
        {16000, 400, 160, 7, 6, 17},  // T = 98
        {400, 400, 160, 7, 6, 1},     // exactly one window
        {399, 400, 160, 7, 6, 0},     // shorter than one window
        {0, 400, 160, 7, 6, 0},
        {16000, 400, 0, 1, 1, 1},     // zero shift: one frame
        {16000, 400, 160, 1, 1, 98},
        {16000, 400, 160, 7, 0, 0},   // zero lfr_n
        {559, 400, 160, 1, 1, 1},
        {560, 400, 160, 1, 1, 2},
        {1000, 1, 1, 1, 3, 334},      // T = 1000, ceil(1000 / 3)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n_samples << " samples, window " << c.frame_length << ", shift "
                                        << c.frame_shift << ", lfr " << c.lfr_m << "/" << c.lfr_n);
        const KaldiFbankFrontend frontend(params(c.frame_length, c.frame_shift, c.lfr_m, c.lfr_n));
        const std::vector<float> pcm = ramp_tone(c.n_samples);
        std::vector<float> out(3, 1.0f);
        EXPECT_EQ(frontend.compute(pcm.data(), c.n_samples, out), c.rows);
        EXPECT_EQ(out.size(), static_cast<size_t>(c.rows) * frontend.params().feature_dim);
    }
}

TEST(KaldiFbank, NullInputIsRefused) {
    const KaldiFbankFrontend frontend(params());
    std::vector<float> out(5, 1.0f);
    EXPECT_EQ(frontend.compute(nullptr, 16000, out), 0);
    EXPECT_TRUE(out.empty());
}

TEST(KaldiFbank, FftSizeAndTables) {
    struct Case {
        int frame_length, fft_size;
    };
    const Case cases[] = {{400, 512}, {512, 512}, {513, 1024}, {1, 1}, {0, 1}, {3, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame_length);
        const KaldiFbankFrontend frontend(params(c.frame_length, 160, 1, 1, 10));
        EXPECT_EQ(frontend.fft_size(), c.fft_size);
        EXPECT_EQ(frontend.mel_bank().size(), static_cast<size_t>(10) * (c.fft_size / 2 + 1));
        EXPECT_EQ(frontend.window().size(), static_cast<size_t>(std::max(c.frame_length, 0)));
    }
    const KaldiFbankFrontend one(params(1, 1, 1, 1, 10));
    EXPECT_EQ(one.window()[0], 1.0f);
}

// Params no real model has build no tables (the window and bank would take
// gigabytes, and doubling the FFT size past 2^30 overflows) and frame nothing.
TEST(KaldiFbank, ParamsBeyondTheLimitsBuildNothing) {
    struct Case {
        const char* what;
        KaldiFbankParams p;
    };
    auto with = [](auto change) {
        KaldiFbankParams p = params();
        change(p);
        return p;
    };
    const Case cases[] = {
        {"window of 2^30 + 1", with([](KaldiFbankParams& p) { p.frame_length = (1 << 30) + 1; })},
        {"window past the limit",
         with([](KaldiFbankParams& p) { p.frame_length = transcribe::limits::max_fft_length + 1; })},
        {"mels past the limit", with([](KaldiFbankParams& p) {
             p.num_mels = 100000;
             p.feature_dim = p.num_mels * p.lfr_m;
         })},
        {"stacking past the limit", with([](KaldiFbankParams& p) { p.lfr_m = 65; })},
        {"hop in rows past the limit", with([](KaldiFbankParams& p) { p.lfr_n = 0x7fffffff; })},
        {"row wider than the stacked frames", with([](KaldiFbankParams& p) { p.feature_dim = 0x7fffffff; })},
    };
    const std::vector<float> pcm = ramp_tone(16000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const KaldiFbankFrontend frontend(c.p);
        EXPECT_TRUE(frontend.mel_bank().empty());
        EXPECT_TRUE(frontend.window().empty());
        std::vector<float> out(3, 1.0f);
        EXPECT_EQ(frontend.compute(pcm.data(), pcm.size(), out), 0);
        EXPECT_TRUE(out.empty());
    }
    const KaldiFbankFrontend largest(
        with([](KaldiFbankParams& p) { p.frame_length = transcribe::limits::max_fft_length; }));
    EXPECT_EQ(largest.fft_size(), transcribe::limits::max_fft_length);
}

TEST(KaldiFbank, HammingWindow) {
    const KaldiFbankFrontend frontend(params(401));
    const std::vector<float>& w = frontend.window();
    EXPECT_FLOAT_EQ(w[0], 0.08f);
    EXPECT_FLOAT_EQ(w[400], 0.08f);
    EXPECT_FLOAT_EQ(w[200], 1.0f);
    EXPECT_FLOAT_EQ(w[100], static_cast<float>(0.54 - 0.46 * std::cos(2.0 * M_PI * 100 / 400)));
}

TEST(KaldiFbank, MelBankShape) {
    const KaldiFbankFrontend frontend(params());
    const std::vector<float>& bank = frontend.mel_bank();
    const int n_bins = 257;
    ASSERT_EQ(bank.size(), static_cast<size_t>(80) * n_bins);
    for (int j = 0; j < 80; ++j) {
        const float* row = bank.data() + j * n_bins;
        EXPECT_EQ(row[0], 0.0f) << "0 Hz lies below the 20 Hz edge";
        EXPECT_EQ(row[n_bins - 1], 0.0f) << "Nyquist is the last bin's outer edge, excluded";
        float peak = 0.0f;
        for (int k = 0; k < n_bins; ++k) {
            EXPECT_GE(row[k], 0.0f);
            peak = std::max(peak, row[k]);
        }
        // Triangles are not area-normalised: their peaks stay at most 1.
        EXPECT_LE(peak, 1.0f);
        EXPECT_GT(peak, 0.0f);
    }
}

TEST(KaldiFbank, SilenceAndDcGiveTheLogFloor) {
    struct Case {
        const char* name;
        float value;
        bool upscale;
    };
    const Case cases[] = {{"zeros", 0.0f, true}, {"dc", 0.25f, true}, {"dc unscaled", -0.5f, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KaldiFbankParams p = params();
        p.upscale_samples = c.upscale;
        const KaldiFbankFrontend frontend(std::move(p));
        const std::vector<float> pcm(16000, c.value);
        std::vector<float> out;
        ASSERT_EQ(frontend.compute(pcm.data(), pcm.size(), out), 17);
        for (float v : out) ASSERT_FLOAT_EQ(v, kFloor);
    }
}

TEST(KaldiFbank, OneWindowFillsEverySlotWithFrameZero) {
    const KaldiFbankFrontend frontend(params());
    const std::vector<float> pcm = ramp_tone(400);
    std::vector<float> out;
    ASSERT_EQ(frontend.compute(pcm.data(), pcm.size(), out), 1);
    for (int l = 1; l < 7; ++l) {
        for (int m = 0; m < 80; ++m) ASSERT_EQ(out[l * 80 + m], out[m]);
    }
    EXPECT_GT(out[40], kFloor);
}

// Row r, slot l holds frame s = 0 while r*lfr_n + l < p, else
// min(r*lfr_n + l - p, T - 1), with p = (lfr_m - 1) / 2.
TEST(KaldiFbank, LowFrameRateStacking) {
    struct Case {
        int lfr_m, lfr_n;
        std::vector<std::vector<int>> frames;  // per row, the frame of each slot
    };
    const Case cases[] = {
        {5, 2, {{0, 0, 0, 1, 2}, {0, 1, 2, 3, 4}, {2, 3, 4, 4, 4}}},
        {1, 1, {{0}, {1}, {2}, {3}, {4}}},
        {2, 3, {{0, 1}, {3, 4}}},
        {7, 6, {{0, 0, 0, 0, 1, 2, 3}}},
    };
    const int n_mels = 4;
    const std::vector<float> pcm = ramp_tone(400 + 4 * 160);  // T = 5
    std::vector<float> frames;
    ASSERT_EQ(KaldiFbankFrontend(params(400, 160, 1, 1, n_mels)).compute(pcm.data(), pcm.size(), frames), 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "lfr " << c.lfr_m << "/" << c.lfr_n);
        const KaldiFbankFrontend frontend(params(400, 160, c.lfr_m, c.lfr_n, n_mels));
        std::vector<float> out;
        ASSERT_EQ(frontend.compute(pcm.data(), pcm.size(), out), static_cast<int>(c.frames.size()));
        const int dim = n_mels * c.lfr_m;
        for (size_t r = 0; r < c.frames.size(); ++r) {
            for (int l = 0; l < c.lfr_m; ++l) {
                for (int m = 0; m < n_mels; ++m) {
                    ASSERT_EQ(out[r * dim + l * n_mels + m], frames[c.frames[r][l] * n_mels + m])
                        << "row " << r << " slot " << l;
                }
            }
        }
    }
}

TEST(KaldiFbank, Cmvn) {
    const std::vector<float> pcm = ramp_tone(16000);
    std::vector<float> plain;
    ASSERT_EQ(KaldiFbankFrontend(params(400, 160, 7, 6, 4)).compute(pcm.data(), pcm.size(), plain), 17);
    const int dim = 28;

    KaldiFbankParams p = params(400, 160, 7, 6, 4);
    p.apply_cmvn = true;
    for (int k = 0; k < dim; ++k) {
        p.cmvn_shift.push_back(static_cast<float>(k) - 10.0f);
        p.cmvn_scale.push_back(0.5f + static_cast<float>(k % 3));
    }
    const KaldiFbankFrontend frontend(p);
    std::vector<float> out;
    ASSERT_EQ(frontend.compute(pcm.data(), pcm.size(), out), 17);
    for (size_t i = 0; i < out.size(); ++i) {
        const size_t k = i % dim;
        ASSERT_EQ(out[i], (plain[i] + p.cmvn_shift[k]) * p.cmvn_scale[k]);
    }

    // Vectors shorter than a row are never read: the rows stay unnormalised.
    KaldiFbankParams short_vectors = params(400, 160, 7, 6, 4);
    short_vectors.apply_cmvn = true;
    short_vectors.cmvn_shift.assign(dim - 1, 1.0f);
    short_vectors.cmvn_scale.assign(dim - 1, 2.0f);
    ASSERT_EQ(KaldiFbankFrontend(std::move(short_vectors)).compute(pcm.data(), pcm.size(), out), 17);
    EXPECT_EQ(out, plain);
}

TEST(KaldiFbank, ParamsAreMovedIn) {
    KaldiFbankParams p = params();
    p.apply_cmvn = true;
    p.cmvn_shift.assign(560, 0.0f);
    p.cmvn_scale.assign(560, 1.0f);
    const KaldiFbankFrontend frontend(std::move(p));
    EXPECT_EQ(frontend.params().cmvn_shift.size(), 560u);
    EXPECT_EQ(frontend.params().cmvn_scale.size(), 560u);
}

TEST(KaldiFbank, ConcurrentCallsAgree) {
    const KaldiFbankFrontend frontend(params());
    const std::vector<float> pcm = frontend_test::speech();
    std::vector<float> expected;
    ASSERT_GT(frontend.compute(pcm.data(), pcm.size(), expected), 0);
    std::vector<std::vector<float>> outs(4);
    std::vector<std::thread> threads;
    for (auto& out : outs) threads.emplace_back([&] { frontend.compute(pcm.data(), pcm.size(), out); });
    for (auto& t : threads) t.join();
    for (const auto& out : outs) EXPECT_EQ(out, expected);
}

}  // namespace
