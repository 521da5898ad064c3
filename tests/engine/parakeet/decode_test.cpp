/*
 * Drives the greedy TDT, RNN-T, streaming RNN-T and CTC decoders on small models whose outputs are
 * planted. A rule names a frame class and the last emitted token (-1 before the first one) and
 * gives the token to emit next, with -1 for blank, plus an index into the durations for TDT. The
 * decode tests build encoder frames from class numbers, run one decoder and compare tokens, status
 * and captured log lines with results worked out by hand. The last test swaps the rules for random
 * weights and compares single predictor, projection, joint and confidence steps with plain loops.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/debug.h"
#include "engine/parakeet/planted.h"
#include "models/parakeet/parakeet.h"
#include "support/log_capture.h"
#include "support/parakeet_fixture.h"
#include "support/scoped_env.h"

namespace {

using namespace transcribe::parakeet;
using parakeet_test::PlantedHead;
using parakeet_test::Rule;
using test_support::LogCapture;

// Models come from the C loading interface, so they must go back through its free function and not
// through delete. unique_ptr skips the deleter for a null pointer, which lets a failed load reach
// ASSERT_TRUE(model) and end the test there.
struct ModelFree {
    void operator()(ParakeetModel* model) const { transcribe_model_free(model); }
};
using ModelPtr = std::unique_ptr<ParakeetModel, ModelFree>;

// Leaves out the confidence, which is a float and is compared separately with a tolerance where a
// test cares about it.
struct Expected {
    int id;
    int frame;
    int duration;
};

// The size check is an ASSERT because the loop indexes got by the length of want. Inside a helper
// it only returns from the helper: the calling test is marked failed but carries on with its next
// line.
void expect_tokens(const std::vector<TdtToken>& got, const std::vector<Expected>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << what << " token " << i;
        EXPECT_EQ(got[i].frame, want[i].frame) << what << " token " << i;
        EXPECT_EQ(got[i].duration, want[i].duration) << what << " token " << i;
    }
}

// The debug summary line of a transducer decode, "" when none was logged.
std::string summary(const LogCapture& log, const std::string& prefix) {
    // The first matching line wins, so the capture should cover a single decode. An empty result
    // makes the starts-with checks of the callers fail instead of passing by accident.
    for (const auto& [level, text] : log.lines()) {
        if (level == TRANSCRIBE_LOG_DEBUG && text.rfind(prefix, 0) == 0) return text;
    }
    return "";
}

TEST(ParakeetDecode, RnntEmitsTenSymbolsPerFrameThenMovesOn) {
    PlantedHead planted("rnnt");
    const int a = 1;
    // The second rule answers a with a again and no rule gives a blank, so only the limit of ten
    // symbols can end a frame. Three frames then give 3 * 10 = 30 tokens, and 30 iterations as
    // well: the forced move to the next frame costs no iteration of its own.
    planted.rules = {{0, -1, a}, {0, a, a}};
    ModelPtr model(planted.load("rnnt_ten.gguf"));
    ASSERT_TRUE(model);
    const std::vector<float> enc = planted.frames({0, 0, 0});
    std::vector<TdtToken> tokens;
    LogCapture log;
    ASSERT_EQ(decode_rnnt_greedy(model->host_decoder, enc.data(), 3, 8, 1, tokens), 0);
    std::vector<Expected> want;
    for (int frame = 0; frame < 3; ++frame) {
        for (int i = 0; i < 10; ++i) want.push_back({a, frame, 1});
    }
    expect_tokens(tokens, want, "rnnt");
    EXPECT_EQ(summary(log, "decoder (rnnt): ").rfind("decoder (rnnt): 30 iters, 30 tokens, T_enc=3", 0), 0u)
        << summary(log, "decoder (rnnt): ");
}

// Three symbols at frame 0 with duration 0, then a blank with duration 0:
// the blank's remaining repetitions (10 - 3 - 1 = 6) are counted at once and
// the frame advances; with a per-frame limit at the cap the same blank only
// counts itself, so the loop runs one iteration at a time into the cap.
TEST(ParakeetDecode, TdtBlankWithDurationZeroCountsTheFrameAtOnce) {
    const int a = 1, b = 2, c = 3;
    struct Case {
        const char* what;
        // Written into the planted head before loading, so each case needs its own model file; the
        // case name goes into the file name.
        uint32_t max_symbols;
        std::vector<int> frames;
        int status;
        const char* summary;
    };
    // With limit 10, frame 0 takes 3 tokens + 1 blank + 6 skipped repetitions = 10 iterations, and
    // the blank on frame 1 makes 11. With limit 1040 the blank on the only frame repeats 1037
    // times after the 3 tokens, which reaches the cap and returns status 8. The two spaces that
    // end each summary keep T_enc=2 from matching a longer number such as T_enc=20.
    const Case cases[] = {
        {"limit 10", 10, {0, 1}, 0, "decoder: 11 iters, 3 tokens, T_enc=2  "},
        {"limit at the cap", 1040, {0}, 8, "decoder: 1040 iters, 3 tokens, T_enc=1  "},
    };
    for (const Case& k : cases) {
        PlantedHead planted("tdt");
        planted.max_symbols = k.max_symbols;
        // The first four rules chain a, b, c and a blank on class 0, all without leaving the
        // frame. The last one gives class 1 a blank of duration 1, which steps past the final
        // frame and lets the first case finish normally.
        planted.rules = {{0, -1, a, 0}, {0, a, b, 0}, {0, b, c, 0}, {0, c, -1, 0}, {1, c, -1, 1}};
        ModelPtr model(planted.load(std::string("tdt_blank_") + k.what + ".gguf"));
        ASSERT_TRUE(model);
        const std::vector<float> enc = planted.frames(k.frames);
        std::vector<TdtToken> tokens;
        LogCapture log;
        EXPECT_EQ(decode_tdt_greedy(model->host_decoder, enc.data(), int(k.frames.size()), 8, 1, tokens), k.status)
            << k.what;
        // The tokens emitted before the cap was hit are still in the output, so both cases expect
        // the same three.
        expect_tokens(tokens, {{a, 0, 0}, {b, 0, 0}, {c, 0, 0}}, k.what);
        EXPECT_EQ(summary(log, "decoder: ").rfind(k.summary, 0), 0u) << k.what << ": " << summary(log, "decoder: ");
        // Checks both directions: the error must appear when the cap is hit and must be absent
        // when the decode finishes.
        EXPECT_EQ(log.has(TRANSCRIBE_LOG_ERROR,
                          "parakeet decoder: hit iteration cap (1040) \xE2\x80\x94 pathological logits or loop bug"),
                  k.status != 0)
            << k.what;
    }
}

TEST(ParakeetDecode, TdtWithOneDurationUsesItForEveryStep) {
    PlantedHead planted("tdt");
    planted.shape.durations = {2};
    // With a single entry in durations, 0 is the only valid index, so the default has to point
    // there as well.
    planted.default_duration_index = 0;
    const int a = 1, b = 2;
    planted.rules = {{0, -1, a, 0}, {1, a, b, 0}};
    ModelPtr model(planted.load("tdt_one_duration.gguf"));
    ASSERT_TRUE(model);
    // Token a at frame 0 has duration 2, so decoding jumps to frame 2, where class 1 after a gives
    // b; another 2 leads to frame 4, the end. The frames of class 3 in between are stepped over
    // and have no rule.
    const std::vector<float> enc = planted.frames({0, 3, 1, 3});
    std::vector<TdtToken> tokens;
    ASSERT_EQ(decode_tdt_greedy(model->host_decoder, enc.data(), 4, 8, 1, tokens), 0);
    expect_tokens(tokens, {{a, 0, 2}, {b, 2, 2}}, "one duration");
}

TEST(ParakeetDecode, CtcCollapsesRepeatsAndLetsABlankSeparateThem) {
    PlantedHead planted("ctc");
    ModelPtr model(planted.load("ctc.gguf"));
    ASSERT_TRUE(model);
    const int a = 1;
    const int blank = planted.blank();
    // The frames below use the planted blank as a class number, so the test first makes sure the
    // loaded decoder agrees on which class is the blank.
    ASSERT_EQ(model->host_decoder.blank_id, blank);
    // Frame 1 repeats the class of frame 0 and is merged into it, without lengthening the token:
    // its duration stays 1. The blank at frame 2 breaks the run, so the same class at frame 3
    // counts as a new token.
    const std::vector<float> enc = planted.frames({a, a, blank, a});
    std::vector<TdtToken> tokens;
    LogCapture log;
    ASSERT_EQ(decode_ctc_greedy(model->host_decoder, enc.data(), 4, 8, 1, tokens), 0);
    expect_tokens(tokens, {{a, 0, 1}, {a, 3, 1}}, "ctc");
    // The class probability of a 10-logit row against six zero logits.
    const double p = std::exp(10.0) / (std::exp(10.0) + 6.0);
    // With these numbers p is about 0.99973. CTC confidence here is the softmax probability of the
    // winning class, not the entropy measure tested at the end.
    for (const TdtToken& t : tokens) EXPECT_NEAR(t.confidence, p, 1e-5);
    EXPECT_EQ(summary(log, "decoder (ctc): ").rfind("decoder (ctc): T_enc=4  proj=", 0), 0u);
    EXPECT_NE(summary(log, "decoder (ctc): ").find("emitted=2"), std::string::npos);
}

TEST(ParakeetDecode, StreamingCarriesTheStateAndResetsOneThatDoesNotFit) {
    PlantedHead planted("rnnt");
    const int a = 1, b = 2, c = 3;
    // Class 1 emits b from the start; class 0 emits a from the start and c after b.
    planted.rules = {{1, -1, b}, {1, b, -1}, {0, -1, a}, {0, a, -1}, {0, b, c}, {0, c, -1}};
    ModelPtr model(planted.load("rnnt_stream.gguf"));
    ASSERT_TRUE(model);
    const HostDecoderWeights& w = model->host_decoder;
    const std::vector<float> first = planted.frames({1});
    const std::vector<float> second = planted.frames({0});

    // Starts out without a reset: the first call has to size the state itself, which the fits
    // check after it confirms.
    LstmState state;
    int32_t last = -1;
    std::vector<TdtToken> tokens;
    ASSERT_EQ(decode_rnnt_greedy_streaming(w, first.data(), 1, 8, state, last, 0, 1, tokens), 0);
    EXPECT_EQ(last, b);
    ASSERT_TRUE(state.fits(1, planted.shape.pred_hidden));
    // The same frame gives c if the last token b was carried over and a if decoding started
    // afresh, so the token shows which one happened. The 1 after last is the frame offset: the
    // chunk's own frame 0 is reported as frame 1 of the stream.
    ASSERT_EQ(decode_rnnt_greedy_streaming(w, second.data(), 1, 8, state, last, 1, 1, tokens), 0);
    expect_tokens(tokens, {{b, 0, 1}, {c, 1, 1}}, "carried");
    EXPECT_EQ(last, c);

    // Two layers for a one-layer predictor: decoding starts from zeros and -1.
    LstmState wrong;
    wrong.reset(2, planted.shape.pred_hidden);
    // Set to b on purpose: had the decoder kept it despite the wrong state, class 0 would give c.
    // The expected a shows that the last token is dropped together with the state, while the frame
    // offset 7 still applies.
    last = b;
    tokens.clear();
    ASSERT_EQ(decode_rnnt_greedy_streaming(w, second.data(), 1, 8, wrong, last, 7, 1, tokens), 0);
    expect_tokens(tokens, {{a, 7, 1}}, "reset");
    EXPECT_EQ(last, a);
    EXPECT_TRUE(wrong.fits(1, planted.shape.pred_hidden));
    // A last token outside the vocabulary counts as a state that does not fit.
    LstmState fitting;
    fitting.reset(1, planted.shape.pred_hidden);
    // The state itself has the right shape here, so only the token can trigger the restart.
    last = 99;
    tokens.clear();
    ASSERT_EQ(decode_rnnt_greedy_streaming(w, second.data(), 1, 8, fitting, last, 0, 1, tokens), 0);
    expect_tokens(tokens, {{a, 0, 1}}, "token outside the vocabulary");
}

TEST(ParakeetDecode, StreamingAtTheCapLeavesTheCallersStateAlone) {
    PlantedHead planted("rnnt");
    const int a = 1;
    planted.rules = {{0, -1, a}, {0, a, a}};
    ModelPtr model(planted.load("rnnt_stream_cap.gguf"));
    ASSERT_TRUE(model);
    model->host_decoder.max_symbols = 0;  // no forced frame advance: the cap ends the decode
    const std::vector<float> enc = planted.frames({0});
    LstmState state;
    state.reset(1, planted.shape.pred_hidden);
    // A non-zero marker: if the decoder overwrote or zeroed the caller's state before failing, the
    // comparison with the copy below would show it.
    state.h[0][2] = 0.5f;
    const LstmState before = state;
    int32_t last = a;  // the rule (0, a, a) fires at every step
    std::vector<TdtToken> tokens;
    LogCapture log;
    // The one frame never ends, because each step emits a and nothing forces an advance. The
    // decode stops with status 8 after 1040 iterations, and the caller's h and c must be the same
    // as before the call. Only the token vector has grown, by one token per iteration.
    EXPECT_EQ(decode_rnnt_greedy_streaming(model->host_decoder, enc.data(), 1, 8, state, last, 0, 1, tokens), 8);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "parakeet decoder (rnnt-stream): hit iteration cap (1040)"));
    EXPECT_EQ(state.h, before.h);
    EXPECT_EQ(state.c, before.c);
    EXPECT_EQ(last, a);
    EXPECT_EQ(tokens.size(), 1040u);  // what was appended stays
}

TEST(ParakeetDecode, StreamingNeedsAnRnntHead) {
    PlantedHead planted("tdt");
    ModelPtr model(planted.load("tdt_stream.gguf"));
    ASSERT_TRUE(model);
    const std::vector<float> enc = planted.frames({0});
    LstmState state;
    int32_t last = -1;
    std::vector<TdtToken> tokens;
    LogCapture log;
    // Width, frame count and pointer are all valid, so status 2 can only come from the kind of
    // head. It differs from status 1, which the argument checks return.
    EXPECT_EQ(decode_rnnt_greedy_streaming(model->host_decoder, enc.data(), 1, 8, state, last, 0, 1, tokens), 2);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                        "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head "
                        "is not RNN-T"));
}

TEST(ParakeetDecode, BadArguments) {
    PlantedHead tdt("tdt");
    ModelPtr model(tdt.load("tdt_args.gguf"));
    PlantedHead rnnt("rnnt");
    ModelPtr rnnt_model(rnnt.load("rnnt_args.gguf"));
    PlantedHead ctc("ctc");
    ModelPtr ctc_model(ctc.load("ctc_args.gguf"));
    ASSERT_TRUE(model && rnnt_model && ctc_model);
    // Two frames of width 8, 16 floats in all. The wrong widths below are paired with frame counts
    // that stay within that buffer, for example 1 frame of 16.
    const std::vector<float> enc = tdt.frames({0, 1});
    LstmState state;
    int32_t last = -1;
    struct Case {
        const char* what;
        std::function<transcribe_status(std::vector<TdtToken>&)> call;
        int status;
        // The cases without a message are the null pointer and the zero sizes, which are refused
        // silently; a width that does not match the model is logged with both numbers.
        const char* message;  // null: nothing logged
    };
    const HostDecoderWeights& w = model->host_decoder;
    const HostDecoderWeights& rw = rnnt_model->host_decoder;
    const HostDecoderWeights& cw = ctc_model->host_decoder;
    // The streaming case needs the RNN-T model, because a TDT head is refused with status 2 as
    // tested above. The last case passes a CTC head to the TDT decoder: its transducer input width
    // is 0, so it is turned away by the same width check and not by a check of the head type.
    const Case cases[] = {
        {"null input", [&](auto& out) { return decode_tdt_greedy(w, nullptr, 2, 8, 1, out); }, 1, nullptr},
        {"no frame", [&](auto& out) { return decode_rnnt_greedy(w, enc.data(), 0, 8, 1, out); }, 1, nullptr},
        {"no width", [&](auto& out) { return decode_ctc_greedy(cw, enc.data(), 2, 0, 1, out); }, 1, nullptr},
        {"tdt width", [&](auto& out) { return decode_tdt_greedy(w, enc.data(), 1, 16, 1, out); }, 1,
         "parakeet decoder: enc d_model mismatch (got 16, expected 8)"},
        {"rnnt width", [&](auto& out) { return decode_rnnt_greedy(w, enc.data(), 1, 4, 1, out); }, 1,
         "parakeet decoder (rnnt): enc d_model mismatch (got 4, expected 8)"},
        {"stream width",
         [&](auto& out) { return decode_rnnt_greedy_streaming(rw, enc.data(), 1, 4, state, last, 0, 1, out); }, 1,
         "parakeet decoder (rnnt-stream): enc d_model mismatch (got 4, expected 8)"},
        {"ctc width", [&](auto& out) { return decode_ctc_greedy(cw, enc.data(), 1, 16, 1, out); }, 1,
         "parakeet decoder (ctc): enc d_model mismatch (got 16, expected 8)"},
        {"transducer on a ctc head", [&](auto& out) { return decode_tdt_greedy(cw, enc.data(), 2, 8, 1, out); }, 1,
         "parakeet decoder: enc d_model mismatch (got 8, expected 0)"},
    };
    for (const Case& c : cases) {
        // A new capture for each case, made after the models are loaded, so that log.empty()
        // speaks about this one call and nothing else.
        LogCapture log;
        std::vector<TdtToken> out;
        EXPECT_EQ(c.call(out), c.status) << c.what;
        EXPECT_TRUE(out.empty()) << c.what;
        if (c.message == nullptr) {
            EXPECT_TRUE(log.empty()) << c.what;
        } else {
            EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << c.what;
        }
    }
}

// Dumps turn the joint outputs into log-probabilities, which changes no
// argmax and no entropy.
TEST(ParakeetDecode, DumpsOnAndOffGiveTheSameTokens) {
    PlantedHead planted("tdt");
    const int a = 1, b = 2, c = 3;
    planted.rules = {{0, -1, a, 0}, {0, a, b, 1}, {1, b, c, 2}};
    ModelPtr model(planted.load("tdt_dumps.gguf"));
    ASSERT_TRUE(model);
    PlantedHead ctc_planted("ctc");
    ModelPtr ctc(ctc_planted.load("ctc_dumps.gguf"));
    ASSERT_TRUE(ctc);
    // Frame 0 gives a with duration 0, then b with duration 1; frame 1 gives c with duration 2,
    // which leads to frame 3. Class 4 has no rule, so no further token is expected there.
    const std::vector<float> enc = planted.frames({0, 1, 4, 4});

    // The ASSERTs inside return from the lambda only. The token and size comparisons that follow
    // are what catch a decode that stopped early.
    auto decode = [&](std::vector<TdtToken>& tdt, std::vector<TdtToken>& ctc_out) {
        ASSERT_EQ(decode_tdt_greedy(model->host_decoder, enc.data(), 4, 8, 1, tdt), 0);
        ASSERT_EQ(decode_ctc_greedy(ctc->host_decoder, enc.data(), 4, 8, 1, ctc_out), 0);
    };
    std::vector<TdtToken> off, on, ctc_off, ctc_on;
    // The dump state outlives a single decode, so it is reset before each init and once more after
    // the dumping run. Without the last reset, later tests in the same process could go on with
    // dumps switched on.
    transcribe::debug::reset_state();
    {
        test_support::ScopedEnv env("TRANSCRIBE_DUMP_DIR", nullptr);
        ASSERT_FALSE(transcribe::debug::init());
        decode(off, ctc_off);
    }
    const std::string dir = test_support::temp_path("dumps");
    std::filesystem::create_directories(dir);
    {
        test_support::ScopedEnv env("TRANSCRIBE_DUMP_DIR", dir.c_str());
        transcribe::debug::reset_state();
        ASSERT_TRUE(transcribe::debug::init());
        decode(on, ctc_on);
        transcribe::debug::reset_state();
    }
    expect_tokens(off, {{a, 0, 0}, {b, 0, 1}, {c, 1, 2}}, "dumps off");
    ASSERT_EQ(on.size(), off.size());
    for (size_t i = 0; i < off.size(); ++i) {
        EXPECT_EQ(on[i].id, off[i].id);
        EXPECT_EQ(on[i].frame, off[i].frame);
        EXPECT_EQ(on[i].duration, off[i].duration);
        // Unlike ids and frames, confidences get a tolerance: normalising the outputs first
        // subtracts a constant from each, which leaves the entropy equal in theory but may change
        // the rounding.
        EXPECT_NEAR(on[i].confidence, off[i].confidence, 1e-5);
    }
    ASSERT_EQ(ctc_on.size(), ctc_off.size());
    for (size_t i = 0; i < ctc_off.size(); ++i) EXPECT_EQ(ctc_on[i].id, ctc_off[i].id);
    for (const char* name : {"dec.embed.0", "dec.lstm.0.h.0", "dec.lstm.0.c.0", "dec.joint.0", "dec.ctc.logprobs.0",
                             "dec.ctc.logprobs"}) {
        EXPECT_TRUE(std::filesystem::exists(dir + "/" + name + ".f32")) << name;
    }
    // The joint outputs of the first step are log-probabilities.
    const std::vector<uint8_t> joint = test_support::read_bytes(dir + "/dec.joint.0.f32");
    // One value for each vocabulary entry plus the five outputs that follow them.
    ASSERT_EQ(joint.size(), size_t(planted.shape.vocab() + 5) * sizeof(float));
    const float* values = reinterpret_cast<const float*>(joint.data());
    double sum = 0.0;
    // The sum runs over the whole row, so the dump holds one normalisation across the token and
    // the further outputs together; exp of the token part alone would add up to less than 1.
    for (size_t i = 0; i < joint.size() / sizeof(float); ++i) sum += std::exp(double(values[i]));
    EXPECT_NEAR(sum, 1.0, 1e-5);
}

TEST(ParakeetDecode, ThreadCountsAndConcurrentSessionsAgree) {
    PlantedHead planted("tdt");
    const int a = 1, b = 2;
    planted.rules = {{0, -1, a, 1}, {1, a, b, 2}};
    ModelPtr model(planted.load("tdt_threads.gguf"));
    ASSERT_TRUE(model);
    const std::vector<float> enc = planted.frames({0, 1, 2, 2});
    std::vector<std::vector<TdtToken>> results(4);
    // Zero and negative thread counts must be accepted too and give the same tokens as 1 and 3.
    const int threads[] = {0, 1, 3, -2};
    std::vector<std::thread> workers;
    for (size_t i = 0; i < results.size(); ++i) {
        // The workers decode at the same time from one shared model, and each writes only to its
        // own slot of results, which has its full size before the first thread starts. The index
        // is captured by value because the loop changes it while the workers run.
        workers.emplace_back([&, i] { decode_tdt_greedy(model->host_decoder, enc.data(), 4, 8, threads[i], results[i]); });
    }
    // All workers must be joined before the results are read. Comparing tokens on the main thread
    // also covers the statuses, which the workers do not look at: a failed decode would not leave
    // these two tokens.
    for (std::thread& t : workers) t.join();
    for (const auto& tokens : results) expect_tokens(tokens, {{a, 0, 1}, {b, 1, 2}}, "threads");
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// y[r] = sum_i w[r * n + i] x[i] + b[r] (b may be empty): a row-major product.
std::vector<float> affine(const std::vector<float>& w, const std::vector<float>& x, const std::vector<float>& b,
                          size_t rows) {
    // The column count comes from x, so w must hold rows * n values. The sum is kept in double and
    // rounded to float once at the end, which keeps the reference more exact than the code under
    // test.
    const size_t n = x.size();
    std::vector<float> y(rows);
    for (size_t r = 0; r < rows; ++r) {
        double sum = b.empty() ? 0.0 : b[r];
        for (size_t i = 0; i < n; ++i) sum += double(w[r * n + i]) * x[i];
        y[r] = float(sum);
    }
    return y;
}

// The length comes from want, since got is a bare pointer. Where the size of the tested buffer is
// in doubt, callers check it before they get here.
void expect_near(const float* got, const std::vector<float>& want, const char* what) {
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << what << " [" << i << "]";
}

// Random weights: one LSTM step, the encoder projection, the joint (each
// activation) and the confidence against plain loops.
TEST(ParakeetDecode, StepsMatchAPlainReference) {
    for (const char* activation : {"relu", "sigmoid", "tanh"}) {
        test_support::ParakeetShape shape;
        shape.pred_hidden = 6;
        shape.pred_layers = 2;
        shape.joint_hidden = 5;
        // H, J and d repeat the shape as size_t for indexing and must be kept in step with the
        // fields set above. n_out counts the vocabulary plus five further outputs.
        const size_t H = 6, J = 5, d = size_t(shape.d_model), n_out = size_t(shape.vocab() + 5);
        std::map<std::string, std::vector<float>> values;
        test_support::GgufWriter w;
        test_support::add_parakeet_keys(w, shape);
        w.set_string("stt.parakeet.joint.activation", activation);
        uint32_t seed = 100;
        test_support::add_parakeet_tensors(w, shape, 9, [&](const std::string& name, const std::vector<int64_t>& ne) {
            int64_t n = 1;
            for (int64_t dim : ne) n *= dim;
            std::vector<float> v = test_support::random_values(size_t(n), seed++, 0.5f);
            // A variance cannot be negative, which plain random values do not promise, so these
            // are moved up by one.
            if (name.ends_with("running_var")) {
                for (float& x : v) x += 1.0f;
            }
            // Keeps a copy under the tensor's name, so that the reference loops below compute with
            // the very weights that were written to the model file.
            values[name] = v;
            return v;
        });
        const std::string path = test_support::temp_path(std::string("reference_") + activation + ".gguf");
        ASSERT_TRUE(w.write(path));
        transcribe_model* loaded = nullptr;
        ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &loaded), 0);
        ModelPtr model(static_cast<ParakeetModel*>(loaded));
        const HostDecoderWeights& hd = model->host_decoder;

        PredGraph graph;
        build_pred_graph(graph, hd.predictor, 2);
        ASSERT_TRUE(graph.ready);
        LstmState in;
        // Both layers start from random, non-zero h and c, so that the recurrent weights and the
        // old cell state have an effect on the result. Both tokens below step from this same input
        // state.
        in.reset(2, int(H));
        for (size_t l = 0; l < 2; ++l) {
            in.h[l] = test_support::random_values(H, 40 + uint32_t(l), 0.8f);
            in.c[l] = test_support::random_values(H, 50 + uint32_t(l), 0.8f);
        }
        for (int token : {3, -1}) {
            LstmState out;
            std::vector<float> row;
            const float* top = predictor_step_ggml(hd.predictor, graph, token, in, out, row);
            ASSERT_NE(top, nullptr);
            std::vector<float> u(H, 0.0f);
            // Token 3 selects row 3 of the embedding, values 18 to 23 with H = 6. Token -1, the
            // start of decoding, has no row and feeds zeros. The comparison below is exact because
            // the row is looked up, not computed.
            if (token >= 0) u.assign(values["pred.embed.weight"].begin() + token * H, values["pred.embed.weight"].begin() + (token + 1) * H);
            EXPECT_EQ(row, u);
            for (size_t l = 0; l < 2; ++l) {
                const std::string p = "pred.lstm." + std::to_string(l) + ".";
                const std::vector<float> zx = affine(values[p + "Wx"], u, values[p + "bias"], 4 * H);
                // The only bias is already added with Wx, so the recurrent product gets an empty
                // one; adding it here too would count it twice.
                const std::vector<float> zh = affine(values[p + "Wh"], in.h[l], {}, 4 * H);
                std::vector<float> h(H), c(H);
                for (size_t i = 0; i < H; ++i) {
                    // Each product holds four blocks of H values, one per gate: 0 is the input
                    // gate, 1 the forget gate, 2 the cell candidate and 3 the output gate. With H
                    // = 6 the forget gate sits at 6 to 11. Another block order in the weights
                    // would break the match.
                    auto z = [&](size_t gate) { return zx[gate * H + i] + zh[gate * H + i]; };
                    c[i] = sigmoid(z(1)) * in.c[l][i] + sigmoid(z(0)) * std::tanh(z(2));
                    h[i] = sigmoid(z(3)) * std::tanh(c[i]);
                }
                expect_near(out.h[l].data(), h, "h");
                expect_near(out.c[l].data(), c, "c");
                // The next layer takes this layer's new h as its input, not the h it started from.
                u = h;
            }
            // The returned pointer refers to the top layer's h inside out and is no copy, so it is
            // valid only as long as out is alive and unchanged.
            EXPECT_EQ(top, out.h[1].data());
        }

        const int T = 3;
        const std::vector<float> enc = test_support::random_values(size_t(T) * d, 60, 1.0f);
        std::vector<float> proj;
        // Projection and joint graph both use the backend of the predictor graph, so that graph
        // has to be built first and must stay alive while they run.
        ASSERT_TRUE(precompute_enc_proj_ggml(hd.joint, graph.backend, enc.data(), T, int(d), proj));
        ASSERT_EQ(proj.size(), size_t(T) * J);
        for (int t = 0; t < T; ++t) {
            const std::vector<float> frame(enc.begin() + t * long(d), enc.begin() + (t + 1) * long(d));
            expect_near(proj.data() + size_t(t) * J, affine(values["joint.enc.weight"], frame, values["joint.enc.bias"], J),
                        "enc proj");
        }
        JointGraph joint;
        build_joint_graph(joint, hd.joint, graph.backend);
        ASSERT_TRUE(joint.ready);
        const std::vector<float> pred_out = test_support::random_values(H, 70, 1.0f);
        std::vector<float> logits;
        // Offset J picks the projection of frame 1 (values 5 to 9), so a step that ignored the
        // pointer and read frame 0 would not match.
        ASSERT_TRUE(joint_step(hd.joint, joint, proj.data() + J, pred_out.data(), logits));
        std::vector<float> z = affine(values["joint.pred.weight"], pred_out, values["joint.pred.bias"], J);
        for (size_t j = 0; j < J; ++j) {
            // The encoder side arrives already projected. The joint adds it to the projected
            // predictor output, applies the activation to the sum and only then multiplies by the
            // output weights.
            z[j] += proj[J + j];
            const std::string act = activation;
            z[j] = act == "relu" ? std::max(z[j], 0.0f) : act == "sigmoid" ? sigmoid(z[j]) : std::tanh(z[j]);
        }
        ASSERT_EQ(logits.size(), n_out);
        expect_near(logits.data(), affine(values["joint.out.weight"], z, values["joint.out.bias"], n_out), activation);

        // Confidence over the V token logits.
        const int V = shape.vocab();
        // Subtracting the largest logit keeps exp from overflowing and cancels out in the division
        // by sum. Only the first V outputs take part; the five after them would distort the token
        // distribution.
        double m = logits[0], sum = 0.0, entropy = 0.0;
        for (int i = 1; i < V; ++i) m = std::max(m, double(logits[size_t(i)]));
        for (int i = 0; i < V; ++i) sum += std::exp(logits[size_t(i)] - m);
        for (int i = 0; i < V; ++i) {
            const double p = std::exp(logits[size_t(i)] - m) / sum;
            // The small constant keeps the logarithm finite when a probability underflows to 0.
            entropy -= p * std::log(p + 1e-10);
        }
        std::vector<float> scratch;
        // Dividing by log(V), the entropy of a uniform distribution, scales the result: 1 means
        // one class holds all the probability, 0 means all classes are equally likely.
        EXPECT_NEAR(entropy_confidence(logits.data(), V, scratch), 1.0 - entropy / std::log(double(V)), 1e-6);
    }
    std::vector<float> scratch;
    const float one[] = {0.3f};
    // With one class log(V) is 0 and the formula would divide by it, so the result is defined as
    // exactly 1.
    EXPECT_EQ(entropy_confidence(one, 1, scratch), 1.0f);
    const float flat[] = {2.0f, 2.0f, 2.0f, 2.0f};
    // Four equal logits give p = 0.25 each and an entropy of log(4), so the confidence is 1 -
    // log(4) / log(4) = 0.
    EXPECT_NEAR(entropy_confidence(flat, 4, scratch), 0.0f, 1e-6);
}

}  // namespace
