// Recognition with the gigaam family: planted models from tones to text,
// the host decoders, the long-audio warning and the batch path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "models/gigaam/gigaam.h"
#include "support/gigaam_fixture.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/sensevoice_planted.h"
#include "transcribe.h"

namespace {

using namespace transcribe::gigaam;
using test_support::LogCapture;
using test_support::concat;
using test_support::tone;

// An owning copy of a result token. The text is a std::string, so a list taken from one run can be
// compared after later runs, and the defaulted equality compares all four fields.
struct Token {
    int32_t id;
    int64_t t0, t1;
    std::string text;
    bool operator==(const Token&) const = default;
};

// Holds one model and one session per test, with the log captured from before the model loads.
// Tests go through the public calls where they can and use raw() for state those calls do not
// expose.
class Gigaam : public ::testing::Test {
protected:
    // Overwrites both pointers, so anything already open must be closed first. The ASSERTs leave
    // only this helper, not the calling test.
    void open(const std::string& path) {
        ASSERT_FALSE(path.empty());
        ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), 0);
        transcribe_session_params params;
        transcribe_session_params_init(&params);
        // One thread is the baseline that SessionsKeepTheirOwnThreadPools compares a two-thread
        // session with.
        params.n_threads = 1;
        ASSERT_EQ(transcribe_session_init(model, &params, &session), 0);
    }
    // The default of -1 keeps the planted tone-to-letter behaviour; a class number makes the
    // decoder choose that class at every step.
    void open_planted(bool ctc, int always_class = -1) {
        test_support::PlantedGigaam planted;
        planted.shape.ctc = ctc;
        planted.always_class = always_class;
        open(planted.write(ctc ? "planted-ctc.gguf" : "planted-rnnt.gguf"));
    }
    // The session goes before the model it was created on. Nulling the pointers lets TearDown run
    // after an explicit close without freeing twice; BatchEqualsSingleRuns also calls this before
    // anything is open.
    void close() {
        transcribe_session_free(session);
        transcribe_model_free(model);
        session = nullptr;
        model = nullptr;
    }
    void TearDown() override { close(); }
    transcribe_status run(const std::vector<float>& pcm) {
        return transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr);
    }
    std::vector<Token> tokens() const {
        std::vector<Token> out;
        for (int i = 0; i < transcribe_n_tokens(session); ++i) {
            // The text is copied out of the session at once, so the returned list does not depend
            // on the session's next run.
            transcribe_token t;
            transcribe_token_init(&t);
            EXPECT_EQ(transcribe_get_token(session, i, &t), 0);
            out.push_back({t.id, t.t0_ms, t.t1_ms, t.text});
        }
        return out;
    }
    // The static downcast is valid because every model opened by this fixture is of the gigaam
    // family.
    GigaamSession& raw() const { return *static_cast<GigaamSession*>(session); }
    const GigaamModel& raw_model() const { return *static_cast<const GigaamModel*>(model); }

    LogCapture log;
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
};

TEST_F(Gigaam, TonesDecodeToKnownTextWithEitherHead) {
    for (bool ctc : {true, false}) {
        open_planted(ctc);
        // Two half-second tones of 8000 samples each, then a quarter second of silence.
        const std::vector<float> pcm = concat(concat(tone(400.0f, 0.5f), tone(2500.0f, 0.5f)),
                                              std::vector<float>(4000, 0.0f));
        ASSERT_EQ(run(pcm), 0) << ctc;
        // The tokens carry U+2581 as a word mark. Marks become spaces and the leading one is
        // dropped, so two marked tokens read "a b".
        EXPECT_STREQ(transcribe_full_text(session), "a b") << ctc;
        EXPECT_EQ(transcribe_returned_timestamp_kind(session), TRANSCRIBE_TIMESTAMPS_TOKEN);
        EXPECT_EQ(transcribe_n_words(session), 0);
        EXPECT_EQ(transcribe_n_segments(session), 0);
        const std::vector<Token> got = tokens();
        ASSERT_EQ(got.size(), 2u) << ctc;
        EXPECT_EQ(got[0].id, 1);
        // The literal is split because 'a' is a hex digit: written together, the escape would
        // swallow it.
        EXPECT_EQ(got[0].text, "\xE2\x96\x81" "a");
        EXPECT_EQ(got[1].id, 2);
        // The first tone's first whole window is encoder frame 0; the second
        // starts after 0.5 s, near frame 12.
        EXPECT_EQ(got[0].t0, 0);
        EXPECT_EQ(got[0].t1, 40);
        // 0.5 s is 12.5 frames of 40 ms, so the second token may start in frame 11, 12 or 13, that
        // is at 440, 480 or 520 ms.
        EXPECT_GE(got[1].t0, 440);
        EXPECT_LE(got[1].t0, 520);
        EXPECT_EQ(got[1].t0 % 40, 0);
        transcribe_timings timings;
        transcribe_timings_init(&timings);
        ASSERT_EQ(transcribe_get_timings(session, &timings), 0);
        EXPECT_GT(timings.encode_ms, 0.0f);
        // Closes this head's model before the next pass opens another over the same pointers.
        TearDown();
        session = nullptr;
        model = nullptr;
    }
}

// Rows crafted on the planted CTC model's head: band 0 reads "a".
TEST_F(Gigaam, TokenTimesAreFortyMillisecondFrames) {
    open_planted(true);
    const int T = 16, d = raw_model().hparams.d_model;
    std::vector<float> rows(size_t(T * d), 0.0f);
    // Frame 12 is the only nonzero row, so its token must be the only one: start 12 * 40 = 480 ms,
    // end one frame later at 520. Calling decode_and_populate directly keeps the encoder out of
    // the sum.
    rows[size_t(12 * d + 0)] = 3.0f;
    ASSERT_EQ(decode_and_populate(raw(), raw_model(), rows.data(), T, d, -1), 0);
    const std::vector<Token> want = {{1, 480, 520, "\xE2\x96\x81" "a"}};
    EXPECT_EQ(tokens(), want);
    EXPECT_STREQ(transcribe_full_text(session), "a");
    // A row width that differs from the model's d_model is refused, since the rows could not be
    // split into frames correctly.
    EXPECT_EQ(decode_and_populate(raw(), raw_model(), rows.data(), T, d + 1, -1), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// Only one leading space goes: a text that begins with two keeps one.
TEST_F(Gigaam, OneLeadingSpaceIsRemoved) {
    test_support::PlantedGigaam planted;
    planted.shape.ctc = true;
    // Class 1 now decodes to two word marks and "a", so the raw text starts with two spaces.
    planted.shape.tokens[1] = "\xE2\x96\x81\xE2\x96\x81" "a";
    open(planted.write("two-spaces.gguf"));
    const int T = 4, d = raw_model().hparams.d_model;
    std::vector<float> rows(size_t(T * d), 0.0f);
    rows[0] = 3.0f;
    ASSERT_EQ(decode_and_populate(raw(), raw_model(), rows.data(), T, d, -1), 0);
    EXPECT_STREQ(transcribe_full_text(session), " a");
}

TEST_F(Gigaam, RnntEmitsAtMostTenSymbolsPerFrame) {
    // Class 3 wins at every step, so no blank ever ends a frame and the per-frame cap has to: 12
    // frames * 10 symbols = 120 tokens.
    open_planted(false, 3);
    ASSERT_EQ(run(tone(400.0f, 0.5f)), 0);
    // 8000 samples: 48 mel frames, 24, then 12 encoder frames.
    const std::vector<Token> got = tokens();
    ASSERT_EQ(got.size(), 120u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, 3);
        // Integer division recovers the frame: token 37 belongs to frame 3 and starts at 120 ms.
        EXPECT_EQ(got[i].t0, int64_t(i / 10) * 40);
    }
}

TEST(GigaamDecoder, CtcCollapsesRepeatsAndBlanks) {
    GigaamHParams h;
    h.is_ctc = true;
    h.d_model = 9;
    h.head_num_classes = 9;  // blank 8
    HostDecoderWeights w;
    w.ctc_w.assign(81, 0.0f);
    // An identity matrix with zero bias makes the logits equal the input row, so the largest entry
    // of a row is the class chosen. Being symmetric, it does not depend on row or column order.
    for (int k = 0; k < 9; ++k) w.ctc_w[size_t(k * 9 + k)] = 1.0f;
    w.ctc_b.assign(9, 0.0f);
    // Frames 0 and 1 merge into one 5. The blank at frame 2 separates the next 5, which is emitted
    // again at frame 3, and the two 7s merge at frame 4. Each id keeps the frame of its first
    // appearance.
    const int argmax[] = {5, 5, 8, 5, 7, 7};
    std::vector<float> rows(6 * 9, 0.0f);
    for (int t = 0; t < 6; ++t) rows[size_t(t * 9 + argmax[t])] = 2.0f;
    std::vector<int32_t> ids, frames;
    ASSERT_EQ(decode_ctc_greedy(w, h, rows.data(), 6, ids, frames), 0);
    EXPECT_EQ(ids, (std::vector<int32_t>{5, 5, 7}));
    EXPECT_EQ(frames, (std::vector<int32_t>{0, 3, 4}));

    // Ties go to the lowest class; a row of equal values is class 0.
    std::fill(rows.begin(), rows.end(), 0.5f);
    ASSERT_EQ(decode_ctc_greedy(w, h, rows.data(), 6, ids, frames), 0);
    // Six frames of class 0 collapse into a single id.
    EXPECT_EQ(ids, (std::vector<int32_t>{0}));

    LogCapture log;
    EXPECT_EQ(decode_ctc_greedy(w, h, nullptr, 6, ids, frames), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(decode_ctc_greedy(w, h, rows.data(), 0, ids, frames), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // Leaves 8 biases for 9 classes; the size check must catch this before the head is applied.
    w.ctc_b.pop_back();
    EXPECT_EQ(decode_ctc_greedy(w, h, rows.data(), 6, ids, frames), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                        "gigaam decoder (ctc): host head shape mismatch (ctc_w=81 expected=81, ctc_b=8 expected=9)"));
    // The earlier successful decode left an id in this vector, so a failed call has to clear its
    // output rather than keep stale results.
    EXPECT_TRUE(ids.empty());
}

TEST_F(Gigaam, LongAudioWarningAboveTwentyFiveSeconds) {
    open_planted(false);
    const std::string warning =
        "gigaam run: audio is 30.0 s, beyond the ~25 s window this model was trained on; transcription may be "
        "degraded. Split long audio into <=25 s segments. See transcribe_capabilities.max_audio_ms.";
    // 400000 samples are exactly 25.0 s, and the limit itself must not warn. The log has been
    // captured since before loading, so the loop also covers warnings from opening the model.
    ASSERT_EQ(run(std::vector<float>(400000, 0.0f)), 0);
    for (const auto& [level, line] : log.lines()) EXPECT_NE(level, TRANSCRIBE_LOG_WARN) << line;
    // 16000 + 464000 samples make 480000, or 30.0 s. The warning does not stop the run, and the
    // text is still produced.
    ASSERT_EQ(run(concat(tone(400.0f, 1.0f), std::vector<float>(464000, 0.0f))), 0);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, warning));
    EXPECT_STREQ(transcribe_full_text(session), "a");
}

TEST_F(Gigaam, RunFailures) {
    open_planted(true);
    EXPECT_EQ(run(std::vector<float>(399, 0.1f)), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_n_tokens(session), 0);
    // Calls the family's own entry point, so its null check is tested without the public wrapper
    // in front of it.
    EXPECT_EQ(transcribe::gigaam::run(session, nullptr, 1000, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // A lambda without captures converts to the plain function pointer the session stores.
    raw().abort_callback = [](void*) { return 1; };
    EXPECT_EQ(run(tone(400.0f, 0.5f)), TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(raw().aborted, 1);
}

TEST_F(Gigaam, NoBlocksFailsEveryRun) {
    test_support::GigaamShape shape;
    // A model without encoder blocks still loads; the fault surfaces at run time as a load error
    // status, with the absent encoder output named in the log and no text left.
    shape.n_layers = 0;
    open(test_support::write_gigaam_model("bare.gguf", shape));
    EXPECT_EQ(run(tone(400.0f, 0.5f)), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "gigaam: rnnt.encoded missing"));
    EXPECT_STREQ(transcribe_full_text(session), "");
}

// The batch gives each utterance what a run of it alone gives: the same
// tokens, and encoder rows within rounding over its own frames.
// Random weights check the batch's encoder rows (every padded frame
// masked) against single runs within a tolerance; tokens must be the single
// runs' exactly on the planted model, whose head wins every frame by a clear
// margin: a random head meets near ties that the two paths' rounding breaks
// either way.
TEST_F(Gigaam, BatchEqualsSingleRuns) {
    test_support::GigaamShape shape;
    shape.n_layers = 2;
    const std::string random = test_support::write_gigaam_model("batch.gguf", shape, 21);
    // Each set has one batch of equal lengths and one of three different lengths, so both the
    // unpadded and the padded case are exercised.
    const std::vector<std::vector<std::vector<float>>> random_batches = {
        {tone(400.0f, 0.5f), tone(2500.0f, 0.5f)},
        {tone(400.0f, 0.5f), concat(tone(2500.0f, 0.3f), tone(700.0f, 0.5f)), tone(1200.0f, 0.3f)},
    };
    // The planted bands' own tones, and lengths that differ by their silence.
    const std::vector<float> quarter_second(4000, 0.0f);
    const std::vector<std::vector<std::vector<float>>> planted_batches = {
        {tone(400.0f, 0.5f), tone(2500.0f, 0.5f)},
        {tone(400.0f, 0.5f), concat(tone(2500.0f, 0.5f), quarter_second),
         concat(concat(tone(400.0f, 0.5f), quarter_second), quarter_second)},
    };
    for (const bool planted : {false, true}) {
        SCOPED_TRACE(planted ? "planted" : "random");
        close();
        if (planted) {
            open_planted(true);
        } else {
            open(random);
        }
        const size_t d_model = size_t(raw_model().hparams.d_model);
        for (const auto& items : planted ? planted_batches : random_batches) {
            std::vector<std::vector<Token>> single_tokens;
            std::vector<std::vector<float>> single_rows;
            for (const auto& pcm : items) {
                ASSERT_EQ(run(pcm), 0);
                single_tokens.push_back(tokens());
                // Copied because the next run replaces the session's encoder rows.
                single_rows.push_back(raw().encoded);
            }
            std::vector<const float*> pointers;
            std::vector<int> counts;
            for (const auto& pcm : items) {
                pointers.push_back(pcm.data());
                counts.push_back(int(pcm.size()));
            }
            // Emptied so that the size check below counts only what the batch call produced.
            raw().results.clear();
            ASSERT_EQ(
                transcribe::gigaam::run_batch(session, pointers.data(), counts.data(), int(items.size()), nullptr), 0);
            ASSERT_EQ(raw().results.size(), items.size());
            // The batch output holds items * T_max * d_model values, each item padded to the
            // longest, so T_max follows from the total size.
            const size_t T_max = raw().encoded.size() / items.size() / d_model;
            for (size_t i = 0; i < items.size(); ++i) {
                const auto& r = raw().results[i];
                EXPECT_EQ(r.status, 0);
                if (planted) {
                    std::vector<Token> got;
                    for (const auto& t : r.tokens) got.push_back({t.id, t.t0_ms, t.t1_ms, t.text});
                    EXPECT_EQ(got, single_tokens[i]) << i;
                    // Rules out two empty lists passing as equal.
                    EXPECT_FALSE(got.empty()) << i;
                }
                const std::vector<float>& one = single_rows[i];
                // Item i starts at i * T_max * d_model. The comparison runs over the single run's
                // own length, so the padding after a shorter item is not compared.
                const float* batch_rows = raw().encoded.data() + i * T_max * d_model;
                for (size_t k = 0; k < one.size(); ++k) ASSERT_NEAR(batch_rows[k], one[k], 2e-4) << i << " " << k;
            }
        }
    }
}

// TRANSCRIBE_PROFILE times the encoder node by node: a table in the log and
// the same numbers; off, no table.
TEST_F(Gigaam, ProfileSwitchLogsTheTable) {
    open_planted(false);
    const std::vector<float> pcm = concat(tone(400.0f, 0.5f), tone(2500.0f, 0.5f));
    ASSERT_EQ(run(pcm), 0);
    // A copy of the unprofiled rows, compared exactly later: computing node by node must not alter
    // a single value.
    const std::vector<float> plain = raw().encoded;
    auto profile_lines = [&] {
        int n = 0;
        // rfind with position 0 can match only at the start of the line, which makes it a prefix
        // test.
        for (const auto& l : log.lines()) n += l.second.rfind("gigaam profile: ", 0) == 0 ? 1 : 0;
        return n;
    };
    EXPECT_EQ(profile_lines(), 0);
    {
        // The variable is set only inside this scope. The session has already run without it, so
        // the switch must take effect per run and not be fixed when the session opens.
        test_support::ScopedEnv env("TRANSCRIBE_PROFILE", "1");
        ASSERT_EQ(run(pcm), 0);
    }
    EXPECT_EQ(raw().encoded, plain);
    EXPECT_STREQ(transcribe_full_text(session), "a b");
    bool header = false, product = false;
    // The log also holds lines from loading and the first run, so the search looks for one header
    // and at least one matrix product row among the info lines.
    for (const auto& l : log.lines()) {
        if (l.first != TRANSCRIBE_LOG_INFO) continue;
        header = header || l.second.rfind("gigaam profile: | op | shape | count | ms | share |", 0) == 0;
        product = product || l.second.rfind("gigaam profile: | MUL_MAT | ", 0) == 0;
    }
    EXPECT_TRUE(header);
    EXPECT_TRUE(product);
}

// Each session computes on its own CPU back end and pool, sized to its own
// thread count, and a second session's count never reaches the first.
TEST_F(Gigaam, SessionsKeepTheirOwnThreadPools) {
    open_planted(false);
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    params.n_threads = 2;
    transcribe_session* other = nullptr;
    ASSERT_EQ(transcribe_session_init(model, &params, &other), 0);
    auto& two = *static_cast<GigaamSession*>(other);
    const std::vector<float> pcm = concat(tone(400.0f, 0.5f), tone(2500.0f, 0.5f));
    // Two interleaved rounds show that neither session disturbs the other's pool between runs. The
    // rows must match exactly although the thread counts differ.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(run(pcm), 0);
        ASSERT_EQ(transcribe_run(other, pcm.data(), static_cast<int>(pcm.size()), nullptr), 0);
        EXPECT_EQ(two.encoded, raw().encoded) << round;
        EXPECT_STREQ(transcribe_full_text(other), "a b");
    }
    EXPECT_EQ(raw().cpu.pool_threads(), 1);
    // The request for 2 is capped by the hardware, so a single-core machine gets 1.
    EXPECT_EQ(two.cpu.pool_threads(), std::min(2, transcribe::hardware_threads()));
    ASSERT_NE(raw().cpu.backend(), nullptr);
    EXPECT_NE(raw().cpu.backend(), two.cpu.backend());
    // The session's back end must not be one of those in the model's plan either.
    for (ggml_backend_t b : raw_model().plan.backends) EXPECT_NE(b, raw().cpu.backend());
    // The fixture does not know this session, so it is freed here, before TearDown frees the model
    // under it.
    transcribe_session_free(other);
}

TEST_F(Gigaam, BatchWithAnEmptyItemFallsBackToSingleRuns) {
    open_planted(true);
    const std::vector<float> a = tone(400.0f, 0.5f), b = tone(2500.0f, 0.5f);
    // The middle item has a null pointer but a count of 100. Its error stays in its own result:
    // the call returns 0 and both neighbours keep their text and positions.
    const float* pointers[] = {a.data(), nullptr, b.data()};
    const int counts[] = {int(a.size()), 100, int(b.size())};
    ASSERT_EQ(transcribe::gigaam::run_batch(session, pointers, counts, 3, nullptr), 0);
    ASSERT_EQ(raw().results.size(), 3u);
    EXPECT_EQ(raw().results[0].text, "a");
    EXPECT_EQ(raw().results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(raw().results[2].text, "b");
    // A batch of zero items is an argument error, not an empty success.
    EXPECT_EQ(transcribe::gigaam::run_batch(session, pointers, counts, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace
