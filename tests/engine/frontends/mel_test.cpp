/*
 * Checks the mel front end by building a frontend from a small config, passing it PCM and
 * comparing status, shape and values with expected numbers. config() sets the fields that choose a
 * code path, run() calls compute() and bundles what it returns into a Result, and tests read
 * single cells through Result::at(). Several tests repeat their checks with n_fft 512 and 400,
 * because power-of-two and mixed sizes use different FFT code. The tests share no mutable state,
 * so their order does not matter.
 */
#include "core/frontends/mel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "core/limits.h"
#include "engine/frontends/test_signals.h"

namespace {

using transcribe::MelConfig;
using transcribe::MelFrontend;

// The counts start at -1, which no successful call produces, so an output that was left alone can
// be told from one that was written.
struct Result {
    transcribe_status status = -1;
    std::vector<float> out;
    int32_t n_mels = -1;
    int32_t n_frames = -1;
    // Output is stored one mel row after another, each n_frames long: with 101 frames, at(1, 2)
    // reads out[103]. The cast makes the product size_t before it could overflow an int. There is
    // no bounds check, so tests assert the status before reading cells.
    float at(int m, int t) const { return out[static_cast<size_t>(m) * n_frames + t]; }
};

Result run(const MelFrontend& frontend, const std::vector<float>& pcm, int32_t n_threads = 1) {
    Result r;
    r.status = frontend.compute(pcm.data(), pcm.size(), r.out, r.n_mels, r.n_frames, n_threads);
    return r;
}

// Fields not set here keep their MelConfig defaults, and the expected numbers in the tests lean on
// them: 128 mels, a 400-sample window and a hop of 160. Changing a default means recomputing the
// tables.
MelConfig config(const std::string& pad_mode, const std::string& normalize, int32_t n_fft = 512) {
    MelConfig c;
    c.pad_mode = pad_mode;
    c.normalize = normalize;
    c.n_fft = n_fft;
    return c;
}

std::vector<float> noise(size_t n, uint32_t seed = 7) { return test_support::random_values(n, seed, 0.3f); }

TEST(MelFrontend, FrameCountsAndRejections) {
    struct Case {
        const char* pad_mode;
        const char* normalize;
        int32_t n_fft;
        size_t n_samples;
        transcribe_status status;
        // Rows that expect a refusal carry 0 here as a filler; the loop moves on before comparing
        // it.
        int32_t n_frames;
    };
    // Unpadded input gives 1 + (n - 400) / 160 frames, so 16000 samples give 98; padded input
    // gives 1 + n / 160, so 101. per_utterance and global then drop one frame, which turns a
    // single-frame input into a refusal. per_feature counts only columns backed by a full hop
    // under constant padding: 319 samples make two frames but 319 / 160 = 1 such column, so they
    // are refused, while 320 samples pass with three frames.
    const Case cases[] = {
        {"reflect", "per_feature", 512, 16000, TRANSCRIBE_OK, 101},
        {"constant", "per_feature", 512, 16000, TRANSCRIBE_OK, 101},
        {"reflect", "per_feature", 400, 16000, TRANSCRIBE_OK, 101},
        {"none", "none", 512, 399, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},
        {"none", "none", 512, 400, TRANSCRIBE_OK, 1},
        {"none", "none", 512, 16000, TRANSCRIBE_OK, 98},
        {"reflect", "none", 512, 256, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},  // needs n_fft/2 + 1
        {"reflect", "none", 512, 257, TRANSCRIBE_OK, 2},
        {"reflect", "none", 400, 200, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},
        {"reflect", "none", 400, 201, TRANSCRIBE_OK, 2},
        {"constant", "none", 512, 159, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},  // n / hop = 0
        {"constant", "none", 512, 160, TRANSCRIBE_OK, 2},
        {"constant", "none", 512, 0, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},
        // The mixed-radix size follows the same shape rules.
        {"constant", "none", 400, 159, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},
        {"constant", "none", 400, 160, TRANSCRIBE_OK, 2},
        {"none", "none", 400, 399, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},
        {"none", "none", 400, 400, TRANSCRIBE_OK, 1},
        {"constant", "per_feature", 400, 16000, TRANSCRIBE_OK, 101},
        // The last frame is dropped.
        {"reflect", "per_utterance", 512, 16000, TRANSCRIBE_OK, 100},
        {"reflect", "global", 400, 16000, TRANSCRIBE_OK, 100},
        {"constant", "global", 512, 160, TRANSCRIBE_OK, 1},
        {"none", "per_utterance", 512, 400, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},  // one frame
        {"none", "global", 512, 559, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},
        {"none", "global", 512, 560, TRANSCRIBE_OK, 1},
        // Per-feature statistics need two columns.
        {"none", "per_feature", 512, 400, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},
        {"none", "per_feature", 400, 560, TRANSCRIBE_OK, 2},
        {"constant", "per_feature", 512, 319, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},
        {"constant", "per_feature", 512, 320, TRANSCRIBE_OK, 3},
    };
    for (const Case& c : cases) {
        // An ASSERT failure leaves the whole test, not just this case, so the trace is what tells
        // which row stopped it.
        SCOPED_TRACE(testing::Message() << c.pad_mode << " " << c.normalize << " n_fft " << c.n_fft << " n "
                                        << c.n_samples);
        const MelFrontend frontend(config(c.pad_mode, c.normalize, c.n_fft));
        const std::vector<float> pcm = noise(c.n_samples);
        Result r;
        // A marker value goes in before the call, which is why compute() is called directly: run()
        // starts with an empty vector and could not show that a refusal had cleared it.
        r.out = {42.0f};
        r.status = frontend.compute(pcm.data(), c.n_samples, r.out, r.n_mels, r.n_frames, 2);
        ASSERT_EQ(r.status, c.status);
        if (c.status != TRANSCRIBE_OK) {
            // Refusals leave the outputs untouched.
            EXPECT_EQ(r.out, std::vector<float>{42.0f});
            EXPECT_EQ(r.n_mels, -1);
            EXPECT_EQ(r.n_frames, -1);
            continue;
        }
        EXPECT_EQ(r.n_mels, 128);
        EXPECT_EQ(r.n_frames, c.n_frames);
        EXPECT_EQ(r.out.size(), static_cast<size_t>(128) * c.n_frames);
        for (float v : r.out) ASSERT_TRUE(std::isfinite(v));
    }
}

// The table above accepts 16000 samples in each padding mode, so the null pointer is what causes
// the refusal here, not the length.
TEST(MelFrontend, NullInputIsRefused) {
    const MelFrontend frontend(MelConfig{});
    std::vector<float> out;
    int32_t n_mels = -1, n_frames = -1;
    EXPECT_EQ(frontend.compute(nullptr, 16000, out, n_mels, n_frames, 1), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(n_mels, -1);
}

// A bad config does not make the constructor throw. The object is built with empty tables, and the
// error only surfaces as a status from compute(), so callers have to check it there.
TEST(MelFrontend, RejectedConfigsRefuseEveryInput) {
    struct Case {
        const char* name;
        // Edits one field of a fresh default config, so each refusal has a single cause. The
        // lambdas capture nothing, which is what lets them convert to a plain function pointer.
        void (*change)(MelConfig&);
    };
    const Case cases[] = {
        {"zero hop", [](MelConfig& c) { c.hop_length = 0; }},
        {"window longer than n_fft", [](MelConfig& c) { c.win_length = 600; }},
        {"filter bank of the wrong size", [](MelConfig& c) { c.mel_filterbank.assign(10, 1.0f); }},
        {"no mels", [](MelConfig& c) { c.num_mels = 0; }},
        // Sizes no real model has: the tables alone would take gigabytes.
        {"n_fft past the limit", [](MelConfig& c) { c.n_fft = 0x7fffffff; }},
        {"mels past the limit", [](MelConfig& c) { c.num_mels = transcribe::limits::max_num_mels + 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MelConfig cfg;
        c.change(cfg);
        const MelFrontend frontend(cfg);
        // Empty tables also show that the limits are applied before anything is sized from the
        // config.
        EXPECT_TRUE(frontend.window().empty());
        EXPECT_TRUE(frontend.mel_filters().empty());
        EXPECT_EQ(run(frontend, noise(16000)).status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    }
}

TEST(MelFrontend, PerFeatureStandardisesEachRow) {
    struct Case {
        const char* pad_mode;
        int32_t n_fft;
        int standardised;  // columns with zero mean and unit spread
    };
    // The chirp has 16000 samples. Constant padding yields 101 columns but standardises 16000 /
    // 160 = 100 of them; reflect standardises all 101, and unpadded input has only 98.
    const Case cases[] = {{"reflect", 512, 101}, {"constant", 512, 100}, {"constant", 400, 100}, {"none", 512, 98}};
    const std::vector<float> pcm = frontend_test::make_signal("chirp");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pad_mode << " " << c.n_fft);
        const Result r = run(MelFrontend(config(c.pad_mode, "per_feature", c.n_fft)), pcm, 3);
        ASSERT_EQ(r.status, TRANSCRIBE_OK);
        for (int m = 0; m < r.n_mels; ++m) {
            double sum = 0.0, squares = 0.0;
            for (int t = 0; t < c.standardised; ++t) sum += r.at(m, t);
            const double mean = sum / c.standardised;
            for (int t = 0; t < c.standardised; ++t) squares += (r.at(m, t) - mean) * (r.at(m, t) - mean);
            ASSERT_NEAR(mean, 0.0, 1e-5) << "row " << m;
            // The spread uses the sample divisor, count - 1. Dividing by the count in the front
            // end would show up here as sqrt(100 / 99), about 1.005, which is outside the 1e-3
            // tolerance.
            ASSERT_NEAR(std::sqrt(squares / (c.standardised - 1)), 1.0, 1e-3) << "row " << m;
            // Columns past the standardised ones must be exactly zero. The loop runs only for
            // constant padding, where column 100 is left over.
            for (int t = c.standardised; t < r.n_frames; ++t) ASSERT_EQ(r.at(m, t), 0.0f);
        }
    }
}

// Values every element takes on an all-zero input.
TEST(MelFrontend, SilenceFloors) {
    struct Case {
        const char* name;
        const char* pad_mode;
        const char* normalize;
        int32_t n_fft;
        // With 0 the natural log bottoms out at ln(2^-24), about -16.64; a positive value becomes
        // the floor itself, so 1e-5 gives about -11.51.
        float log_clamp_min;
        float value;
        bool last_column_zero;
    };
    // per_utterance maps a log10 value x to (x + 4) / 4, so -1.5 corresponds to x = -10. The floor
    // eight decades below the peak has no effect here, since on silence the peak is that same -10.
    const Case cases[] = {
        {"per_utterance", "reflect", "per_utterance", 512, 0.0f, -1.5f, false},
        {"per_utterance mixed", "reflect", "per_utterance", 400, 0.0f, -1.5f, false},
        {"global floor", "reflect", "global", 512, 0.0f, -0.625f, false},  // (-6.5 + 4) / 4
        {"ln(2^-24)", "reflect", "none", 512, 0.0f, -16.635532f, true},
        {"ln(2^-24) mixed", "constant", "none", 400, 0.0f, -16.635532f, true},
        {"clamped", "none", "none", 512, 1e-5f, std::log(1e-5f), false},
        {"clamped mixed", "none", "none", 400, 1e-5f, std::log(1e-5f), false},
    };
    const std::vector<float> pcm(16000, 0.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MelConfig cfg = config(c.pad_mode, c.normalize, c.n_fft);
        cfg.log_clamp_min = c.log_clamp_min;
        const Result r = run(MelFrontend(cfg), pcm, 4);
        ASSERT_EQ(r.status, TRANSCRIBE_OK);
        for (int m = 0; m < r.n_mels; ++m) {
            for (int t = 0; t < r.n_frames; ++t) {
                // With 101 frames this is column 100, which padded input without normalisation
                // leaves at zero instead of the log floor.
                const bool zeroed = c.last_column_zero && t == r.n_frames - 1;
                ASSERT_FLOAT_EQ(r.at(m, t), zeroed ? 0.0f : c.value) << m << "," << t;
            }
        }
    }
}

// On silence every cell sits on the floor of maximum - 8, so the result depends directly on the
// configured maximum: 3.0 gives -0.25, against -0.625 in the silence table.
TEST(MelFrontend, GlobalUsesTheConfiguredMaximum) {
    MelConfig cfg = config("reflect", "global");
    cfg.global_log_mel_max = 3.0f;
    const Result r = run(MelFrontend(cfg), std::vector<float>(16000, 0.0f));
    ASSERT_EQ(r.status, TRANSCRIBE_OK);
    EXPECT_FLOAT_EQ(r.at(0, 0), (3.0f - 8.0f + 4.0f) / 4.0f);
}

TEST(MelFrontend, PerUtteranceFloorsEightDecadesBelowThePeak) {
    const Result r = run(MelFrontend(config("reflect", "per_utterance")), frontend_test::make_signal("sine"));
    ASSERT_EQ(r.status, TRANSCRIBE_OK);
    float top = -INFINITY, bottom = INFINITY;
    for (float v : r.out) {
        top = std::max(top, v);
        bottom = std::min(bottom, v);
    }
    EXPECT_GE(bottom, top - 2.0f - 1e-6f);  // 8 decades / 4
}

// Outputs are compared bit for bit, so the split of work between threads must not change the order
// of any floating-point sum.
TEST(MelFrontend, OutputDoesNotDependOnThreadCount) {
    struct Case {
        const char* pad_mode;
        const char* normalize;
        int32_t n_fft;
    };
    const Case cases[] = {{"constant", "per_feature", 512}, {"reflect", "per_utterance", 400},
                          {"none", "none", 512},           {"reflect", "global", 400}};
    const std::vector<float> pcm = frontend_test::speech();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pad_mode << " " << c.normalize << " " << c.n_fft);
        const MelFrontend frontend(config(c.pad_mode, c.normalize, c.n_fft));
        const Result one = run(frontend, pcm, 1);
        ASSERT_EQ(one.status, TRANSCRIBE_OK);
        // Zero and negative counts are accepted and must give the single-thread result, as must
        // counts far above what the work needs.
        for (int32_t threads : {8, 3, 0, -1, 1000}) {
            const Result many = run(frontend, pcm, threads);
            ASSERT_EQ(many.status, TRANSCRIBE_OK);
            EXPECT_EQ(many.n_frames, one.n_frames);
            EXPECT_EQ(many.out, one.out) << threads << " threads";
        }
    }
    // More threads than frames.
    const MelFrontend frontend(config("constant", "none"));
    // 320 samples make 1 + 320 / 160 = 3 frames, far fewer than the 64 threads requested.
    const std::vector<float> short_pcm = noise(320);
    EXPECT_EQ(run(frontend, short_pcm, 64).out, run(frontend, short_pcm, 1).out);
}

// One const frontend serves four callers at once, each asking for two threads of its own. Scratch
// data kept inside the object would be overwritten between calls and break this.
TEST(MelFrontend, ConcurrentCallsAgree) {
    for (int32_t n_fft : {512, 400}) {
        SCOPED_TRACE(n_fft);
        const MelFrontend frontend(config("reflect", "per_feature", n_fft));
        const std::vector<float> pcm = frontend_test::speech();
        const Result expected = run(frontend, pcm, 2);
        // Sized before any thread starts, so the elements stay in place while each thread writes
        // its own.
        std::vector<Result> results(4);
        std::vector<std::thread> threads;
        // Capturing r by reference binds to the vector element, not to the loop variable, so it
        // stays valid after the iteration ends.
        for (Result& r : results) threads.emplace_back([&] { r = run(frontend, pcm, 2); });
        // Joining must come before the comparison, which would otherwise race with the writes;
        // destroying an unjoined thread would also end the process.
        for (std::thread& t : threads) t.join();
        for (const Result& r : results) EXPECT_EQ(r.out, expected.out);
    }
}

TEST(MelFrontend, Windows) {
    struct Case {
        const char* window;
        const char* pad_mode;
        // Empty means the window is computed from its name; given values replace the named shape.
        std::vector<float> values;
        // A 400-sample window is centred in 512 at (512 - 400) / 2 = 56. Only given values
        // combined with pad_mode none start at 0; a computed window stays centred there too.
        int32_t offset;
        // This sample separates the two Hann forms: the periodic one divides by 400 and reaches
        // exactly 1, the symmetric one divides by 399 and gives about 0.9999845.
        double middle;  // window value at offset + 200
    };
    const Case cases[] = {
        {"hann_periodic", "reflect", {}, 56, 1.0},
        {"hann_symmetric", "reflect", {}, 56, 0.5 - 0.5 * std::cos(2 * std::numbers::pi * 200 / 399)},
        {"hann_symmetric", "none", {}, 56, 0.5 - 0.5 * std::cos(2 * std::numbers::pi * 200 / 399)},
        {"hann_periodic", "reflect", std::vector<float>(400, 0.25f), 56, 0.25},
        {"hann_periodic", "none", std::vector<float>(400, 0.25f), 0, 0.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.window << " " << c.pad_mode << " " << c.values.size());
        MelConfig cfg = config(c.pad_mode, "none");
        cfg.window = c.window;
        cfg.window_values = c.values;
        const MelFrontend frontend(cfg);
        const std::vector<double>& w = frontend.window();
        ASSERT_EQ(w.size(), 512u);
        for (int i = 0; i < 512; ++i) {
            if (i < c.offset || i >= c.offset + 400) {
                ASSERT_EQ(w[i], 0.0) << i;
            }
        }
        EXPECT_DOUBLE_EQ(w[c.offset + 200], c.middle);
    }
    // Fewer given values than win_length: the rest stays zero.
    MelConfig cfg = config("reflect", "none");
    // Placement still follows win_length, not the number of values, so the 100 ones fill indices
    // 56 to 155 and index 156 is zero.
    cfg.window_values.assign(100, 1.0f);
    const MelFrontend frontend(cfg);
    EXPECT_EQ(frontend.window()[56 + 99], 1.0);
    EXPECT_EQ(frontend.window()[56 + 100], 0.0);
}

TEST(MelFrontend, SlaneyFilters) {
    const MelFrontend frontend(MelConfig{});
    const std::vector<float>& filters = frontend.mel_filters();
    const int n_bins = frontend.n_bins();
    ASSERT_EQ(n_bins, 257);
    ASSERT_EQ(filters.size(), static_cast<size_t>(128) * n_bins);
    // Area-normalised triangles: each row's weights, times the bin spacing,
    // sum to about 1 (2 / width x width / 2); the narrow low rows are
    // sampled too coarsely for that, so only the upper rows are checked.
    for (int m = 0; m < 128; ++m) {
        double sum = 0.0;
        for (int k = 0; k < n_bins; ++k) {
            ASSERT_GE(filters[m * n_bins + k], 0.0f);
            sum += filters[m * n_bins + k];
        }
        if (m >= 74) {
            // The bin spacing is 16000 / 512 = 31.25 Hz.
            EXPECT_NEAR(sum * 16000.0 / 512, 1.0, 0.05) << m;
        }
    }
    // Twiddle tables exist only for the mixed-radix path, so a 512-point frontend has none.
    EXPECT_TRUE(frontend.twiddle_cos().empty());
    const MelFrontend mixed(config("reflect", "none", 400));
    EXPECT_EQ(mixed.twiddle_cos().size(), 400u);
    EXPECT_EQ(mixed.twiddle_cos()[0], 1.0f);
    // Entry 100 of 400 is a quarter turn. The computed cosine of pi / 2 is a tiny non-zero number,
    // hence the tolerance, while the sine rounds to exactly 1.
    EXPECT_NEAR(mixed.twiddle_cos()[100], 0.0f, 1e-7);
    EXPECT_EQ(mixed.twiddle_sin()[100], 1.0f);
}

TEST(MelFrontend, StoredFilterBankIsUsedAsGiven) {
    const std::vector<float> pcm = frontend_test::make_signal("chirp");
    for (int32_t n_fft : {512, 400}) {
        SCOPED_TRACE(n_fft);
        const MelConfig computed = config("reflect", "none", n_fft);
        MelConfig stored = computed;
        // The temporary frontend lives until the end of this statement, long enough for its
        // filters to be copied into the config.
        stored.mel_filterbank = MelFrontend(computed).mel_filters();
        EXPECT_EQ(run(MelFrontend(stored), pcm, 2).out, run(MelFrontend(computed), pcm, 2).out);

        // One row of ones sums the whole power spectrum.
        MelConfig flat = computed;
        flat.num_mels = 1;
        // The bank must hold num_mels x (n_fft / 2 + 1) weights, here 257 or 201, or the config
        // would be rejected.
        flat.mel_filterbank.assign(n_fft / 2 + 1, 1.0f);
        const Result r = run(MelFrontend(flat), pcm);
        ASSERT_EQ(r.status, TRANSCRIBE_OK);
        EXPECT_EQ(r.n_mels, 1);
        EXPECT_GT(r.at(0, 50), 5.0f);  // a 0.3-amplitude tone: sum of |X|^2 well above e^5
    }
}

TEST(MelFrontend, MixedRadixFftMatchesADirectTransform) {
    // The sizes cover the trivial length, primes, repeated factors (25 = 5 x 5) and the mixed
    // products 400 and 480.
    for (int64_t n : {1, 2, 3, 6, 7, 12, 25, 50, 400, 480}) {
        SCOPED_TRACE(n);
        // The tables hold one full turn with a positive sine, the same form the frontend stores;
        // the transform itself supplies the negative sign of the exponent.
        std::vector<float> cos_table(n), sin_table(n);
        for (int64_t i = 0; i < n; ++i) {
            cos_table[i] = static_cast<float>(std::cos(2 * std::numbers::pi * i / n));
            sin_table[i] = static_cast<float>(std::sin(2 * std::numbers::pi * i / n));
        }
        const std::vector<float> values = noise(n, 11);
        // Both buffers are three times the size of the data: for n = 400, x has 1200 floats with
        // the signal in the first 400, and out has 2400 with the result in the first 800 as real
        // and imaginary pairs.
        std::vector<float> x(3 * n), out(6 * n);
        std::copy(values.begin(), values.end(), x.begin());
        transcribe::mixed_radix_fft_f32(x.data(), n, cos_table.data(), sin_table.data(), n, out.data());
        for (int64_t k = 0; k < n; ++k) {
            std::complex<double> expected;
            for (int64_t j = 0; j < n; ++j) {
                // The product starts with a double and runs left to right, so the division by n is
                // not an integer one.
                expected += static_cast<double>(values[j]) * std::polar(1.0, -2 * std::numbers::pi * j * k / n);
            }
            // The tolerance grows with the length, from 1e-5 at n = 1 to 4e-3 at n = 400, because
            // more rounded terms are summed. All n bins are checked, including the mirrored upper
            // half.
            ASSERT_NEAR(out[2 * k], expected.real(), 1e-5 * n) << k;
            ASSERT_NEAR(out[2 * k + 1], expected.imag(), 1e-5 * n) << k;
        }
    }
}

TEST(MelFrontend, MovedFrontendStillComputes) {
    MelFrontend original(config("reflect", "per_feature"));
    const std::vector<float> pcm = noise(8000);
    // The baseline has to be taken before the move, because the source object's contents cannot be
    // relied on afterwards.
    const Result before = run(original, pcm);
    const MelFrontend moved(std::move(original));
    EXPECT_EQ(run(moved, pcm).out, before.out);
}

}  // namespace
