/*
 * Puts hand-picked values through the load-time checks and compares both the returned status and
 * the exact text logged. A rule is built from a key and its value, a list of rules goes to
 * checks::all with a family name, and a LogCapture alive during that call collects the lines. The
 * same pattern covers lists in which several rules fail, the front-end window sizes and the types
 * of weight tensors, where ggml tensors take the place of key values. Each call whose lines are
 * counted has a capture of its own, so lines from an earlier case cannot mix in.
 */
#include "core/checks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

namespace checks = transcribe::checks;

// NaN compares false with everything, so a check written as "refuse if v < lo or v > hi" would let
// it through; the nan rows below pin that it is refused.
const float k_nan = std::numeric_limits<float>::quiet_NaN();
const float k_inf = std::numeric_limits<float>::infinity();

struct Case {
    const char* what;
    // Built together with the table, before any LogCapture exists. A message logged while the rule
    // is built, and not by checks::all, would be missing from the capture and fail the case.
    checks::Rule rule;
    const char* message;  // the error line, or null when the value holds
};

TEST(LoadChecks, EachRuleRefusesWhatItMustAndNamesKeyAndValue) {
    // The rows sit on both sides of each limit, and the limits differ in kind. A count includes
    // its maximum, so 64 of 64 holds, while a token id stays below the vocabulary size: with 100
    // pieces 99 holds and 100 fails. The window may equal the FFT size (512 and 512), but 513 is
    // refused.
    const std::vector<Case> cases = {
        {"epsilon 0", checks::epsilon("k.eps", 0.0f), nullptr},
        {"epsilon tiny", checks::epsilon("k.eps", 1e-30f), nullptr},
        {"epsilon negative", checks::epsilon("k.eps", -1.0f), "fam: KV \"k.eps\" = -1 must be finite and >= 0"},
        {"epsilon nan", checks::epsilon("k.eps", k_nan), "fam: KV \"k.eps\" = nan must be finite and >= 0"},
        {"epsilon inf", checks::epsilon("k.eps", k_inf), "fam: KV \"k.eps\" = inf must be finite and >= 0"},
        {"positive 0", checks::positive("k.theta", 0.0f), "fam: KV \"k.theta\" = 0 must be finite and > 0"},
        {"positive -inf", checks::positive("k.theta", -k_inf), "fam: KV \"k.theta\" = -inf must be finite and > 0"},
        {"positive 1e4", checks::positive("k.theta", 1e4f), nullptr},
        {"finite -3", checks::finite("k.bias", -3.0f), nullptr},
        {"finite nan", checks::finite("k.bias", k_nan), "fam: KV \"k.bias\" = nan must be finite"},
        {"float range inside", checks::range("k.p", 0.5f, 0.0, 1.0), nullptr},
        {"float range above", checks::range("k.p", 2.0f, 0.0, 1.0), "fam: KV \"k.p\" = 2 is outside [0, 1]"},
        {"float range nan", checks::range("k.p", k_nan, 0.0, 1.0), "fam: KV \"k.p\" = nan is outside [0, 1]"},
        {"int range low", checks::range("k.n", int64_t(-1), 0, 8), "fam: KV \"k.n\" = -1 is outside [0, 8]"},
        {"count 0", checks::count("k.layers", 0, 64), "fam: KV \"k.layers\" = 0 is outside [1, 64]"},
        {"count max", checks::count("k.layers", 64, 64), nullptr},
        {"token last", checks::token("k.eos", 99, 100), nullptr},
        {"token past", checks::token("k.eos", 100, 100),
         "fam: KV \"k.eos\" = 100 is not a token id of the 100-piece vocabulary"},
        {"token INT_MAX", checks::token("k.eos", 2147483647, 100),
         "fam: KV \"k.eos\" = 2147483647 is not a token id of the 100-piece vocabulary"},
        {"token negative", checks::token("k.eos", -1, 100),
         "fam: KV \"k.eos\" = -1 is not a token id of the 100-piece vocabulary"},
        {"optional token none", checks::optional_token("k.sot", -1, 100), nullptr},
        {"optional token -2", checks::optional_token("k.sot", -2, 100),
         "fam: KV \"k.sot\" = -2 is neither -1 nor a token id of the 100-piece vocabulary"},
        {"multiple", checks::multiple_of("k.d", 64, "k.heads", 8), nullptr},
        {"not a multiple", checks::multiple_of("k.d", 60, "k.heads", 8),
         "fam: KV \"k.d\" = 60 is not a positive multiple of KV \"k.heads\" = 8"},
        {"multiple of 0", checks::multiple_of("k.d", 64, "k.heads", 0),
         "fam: KV \"k.d\" = 64 cannot be checked: KV \"k.heads\" = 0 is not positive"},
        {"hop 10 ms", checks::hop("k.hop", 160, "k.win", 400), nullptr},
        {"hop 1 ms", checks::hop("k.hop", 16, "k.win", 400), nullptr},
        {"hop 0", checks::hop("k.hop", 0, "k.win", 400),
         "fam: KV \"k.hop\" = 0 is below 16 samples (1 ms of 16 kHz audio)"},
        {"hop past window", checks::hop("k.hop", 401, "k.win", 400),
         "fam: KV \"k.hop\" = 401 exceeds KV \"k.win\" = 400 (the window)"},
        {"window = fft", checks::window("k.win", 512, "k.fft", 512), nullptr},
        {"window 0", checks::window("k.win", 0, "k.fft", 512), "fam: KV \"k.win\" = 0 must be at least 1"},
        {"window past fft", checks::window("k.win", 513, "k.fft", 512),
         "fam: KV \"k.win\" = 513 exceeds KV \"k.fft\" = 512 (the FFT size)"},
    };
    for (const Case& c : cases) {
        test_support::LogCapture log;
        const transcribe_status status = checks::all("fam", {c.rule});
        // A rule that holds must also be silent. The continue keeps the null message away from the
        // text comparison at the end of the loop.
        if (c.message == nullptr) {
            EXPECT_EQ(status, TRANSCRIBE_OK) << c.what;
            EXPECT_TRUE(log.lines().empty()) << c.what;
            continue;
        }
        EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << c.what;
        // ASSERT, because the next two lines index the first entry; a failure here leaves the
        // whole test, so later cases do not run.
        ASSERT_EQ(log.lines().size(), 1u) << c.what;
        EXPECT_EQ(log.lines()[0].first, TRANSCRIBE_LOG_ERROR) << c.what;
        EXPECT_EQ(log.lines()[0].second, c.message) << c.what;
    }
}

TEST(LoadChecks, TheFirstFailingRuleIsTheOneReported) {
    test_support::LogCapture log;
    // "a" holds, while "b" (0 is not above 0) and "c" (7 in a vocabulary of 3) both fail. The
    // single line about "b" shows that list order decides and that nothing is reported after the
    // first failure.
    const std::vector<checks::Rule> rules = {checks::epsilon("a", 1.0f), checks::positive("b", 0.0f),
                                             checks::token("c", 7, 3)};
    EXPECT_EQ(checks::all("fam", rules), TRANSCRIBE_ERR_GGUF_LOAD);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].second, "fam: KV \"b\" = 0 must be finite and > 0");
}

// The window keys are optional (0: absent) and bounded by ten minutes of input.
TEST(LoadChecks, FrontEndWindowsAreBoundedWhenSet) {
    struct WindowCase {
        int64_t n_samples;
        int64_t nb_max_frames;
        const char* message;
    };
    // Ten minutes at 16 kHz are 600 * 16000 = 9600000 samples, and at the smallest hop accepted
    // above, 16 samples, that gives 9600000 / 16 = 600000 frames. Both maxima are inclusive. The
    // messages give 1 as the lower end although 0 passes, because 0 stands for an absent key.
    const WindowCase cases[] = {
        {0, 0, nullptr},
        {480000, 3000, nullptr},
        {9600000, 600000, nullptr},
        {9600001, 0, "fam: KV \"stt.frontend.n_samples\" = 9600001 is outside [1, 9600000]"},
        {0, 600001, "fam: KV \"stt.frontend.nb_max_frames\" = 600001 is outside [1, 600000]"},
    };
    for (const WindowCase& c : cases) {
        test_support::LogCapture log;
        const transcribe_status status = checks::all("fam", checks::frontend_window(c.n_samples, c.nb_max_frames));
        EXPECT_EQ(status, c.message == nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD) << c.n_samples;
        if (c.message == nullptr) {
            EXPECT_TRUE(log.lines().empty()) << c.n_samples;
        } else {
            ASSERT_EQ(log.lines().size(), 1u) << c.n_samples;
            EXPECT_EQ(log.lines()[0].second, c.message);
        }
    }
}

TEST(LoadChecks, WeightTypesAreTheFloatAndBlockTypes) {
    for (ggml_type t : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_Q4_0, GGML_TYPE_Q8_0, GGML_TYPE_Q6_K}) {
        EXPECT_TRUE(checks::is_weight_type(t)) << ggml_type_name(t);
    }
    // GGML_TYPE_COUNT is the number of types and not a type, so failures here print the number in
    // place of a name.
    for (ggml_type t : {GGML_TYPE_I8, GGML_TYPE_I16, GGML_TYPE_I32, GGML_TYPE_I64, GGML_TYPE_COUNT}) {
        EXPECT_FALSE(checks::is_weight_type(t)) << static_cast<int>(t);
    }

    // The last field is no_alloc: the context holds tensor headers only, so the two tensors have a
    // type, a shape and a name but no data.
    ggml_init_params params = {ggml_tensor_overhead() * 4, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    // A Q8_0 block spans 32 elements, so the row length has to be a multiple of 32.
    ggml_tensor* good = ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 32, 2), "dec.w");
    ggml_tensor* bad = ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 4, 2), "dec.embed.weight");
    {
        test_support::LogCapture log;
        // A null entry in the list is passed over without a line.
        EXPECT_EQ(checks::weight_types("fam", {good, nullptr}), TRANSCRIBE_OK);
        EXPECT_TRUE(log.lines().empty());
    }
    test_support::LogCapture log;
    // The good tensor comes first, so the message has to pick out the second one by name.
    EXPECT_EQ(checks::weight_types("fam", {good, bad}), TRANSCRIBE_ERR_GGUF_LOAD);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].second, "fam: tensor \"dec.embed.weight\" has type i32, which no weight may have");
    ggml_free(ctx);
}

}  // namespace
