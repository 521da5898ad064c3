// The funasr_nano run through transcribe_run on a planted decoder whose
// greedy answer follows a successor chain: transcript and segment, the end
// id first, the 256-token budget, input shorter than a frame, the context
// limit with the ITN clause, the cache reuse and abort.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/funasr_nano/fixture.h"
#include "support/engine_run.h"

namespace {

using namespace transcribe::funasr_nano;
using nano_test::Loaded;
using nano_test::ModelFile;
using test_support::GgufWriter;
using test_support::LogCapture;

using Outcome = test_support::RunResult;

Outcome run_once(transcribe_session* session, const std::vector<float>& pcm, const transcribe_run_params& p) {
    return test_support::run_and_read(session, pcm, p);
}

// Gives a test with nothing to say about language or ITN the fixture's stock parameters.
Outcome run_once(transcribe_session* session, const std::vector<float>& pcm) {
    return run_once(session, pcm, nano_test::run_params());
}

// Bytes C4 A0 are U+0120, the byte-level BPE spelling of a space, so these two tokens decode to "
// hello" and " world", leading space included.
const std::string k_hello = "\xC4\xA0" "hello", k_world = "\xC4\xA0" "world";

// Each planted id is the greedy successor of the one before it, so the decoder walks hello, world,
// end. The end id stops decoding and adds nothing to the text.
TEST(FunAsrNanoRun, TheChainAfterTheAssistantTurnIsTheTranscript) {
    const Loaded l = nano_test::planted({k_hello, k_world, "<|im_end|>"}).load("funasr_nano_chain.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    nano_test::SessionPtr s = nano_test::session(l.model.get());
    // The 8 samples past 24000 add half a millisecond at 16 kHz: 24008 * 1000 / 16000 is 1500.5,
    // so a segment end that was rounded up would show as 1501.
    const Outcome o = run_once(s.get(), nano_test::tone(24008));
    ASSERT_EQ(o.status, TRANSCRIBE_OK);
    EXPECT_EQ(o.text, " hello world");
    EXPECT_EQ(o.language, "");
    ASSERT_EQ(o.n_segments, 1);
    EXPECT_STREQ(o.segment.text, " hello world");
    EXPECT_EQ(o.segment.t0_ms, 0);
    EXPECT_EQ(o.segment.t1_ms, 1500);  // 24008 samples, integer division
    // The one segment spans the whole input rather than timed speech, so the run reports no
    // timestamps and exposes no tokens.
    EXPECT_EQ(transcribe_returned_timestamp_kind(s.get()), TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_EQ(transcribe_n_tokens(s.get()), 0);

    // A language and ITN change only the prompt.
    const Outcome zh = run_once(s.get(), nano_test::tone(16000), nano_test::run_params("zh", 2));
    ASSERT_EQ(zh.status, TRANSCRIBE_OK);
    EXPECT_EQ(zh.text, " hello world");
    EXPECT_EQ(zh.segment.t1_ms, 1000);
}

TEST(FunAsrNanoRun, EndFirstGivesAnEmptyTranscript) {
    const Loaded l = nano_test::planted({"<|im_end|>"}).load("funasr_nano_end_first.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    nano_test::SessionPtr s = nano_test::session(l.model.get());
    const Outcome o = run_once(s.get(), nano_test::tone(8000));
    EXPECT_EQ(o.status, TRANSCRIBE_OK);
    EXPECT_EQ(o.text, "");
    // An empty answer still produces a segment covering the audio, 8000 samples or 500 ms; callers
    // cannot take a segment as proof of text.
    ASSERT_EQ(o.n_segments, 1);
    EXPECT_STREQ(o.segment.text, "");
    EXPECT_EQ(o.segment.t1_ms, 500);
}

TEST(FunAsrNanoRun, AnAnswerThatNeverEndsIsCutAt256) {
    ModelFile file = nano_test::planted({k_hello, k_world});
    // The planted list has no end id. Pointing world back at hello closes a loop, so only the
    // token budget can stop the decoder.
    file.successor[file.shape.vocab.id(k_world)] = file.shape.vocab.id(k_hello);
    const Loaded l = file.load("funasr_nano_no_end.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    nano_test::SessionPtr s = nano_test::session(l.model.get());
    LogCapture log;
    const Outcome o = run_once(s.get(), nano_test::tone(8000));
    EXPECT_EQ(o.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    // Truncation is reported in three places, the status, the session flag and the warning, while
    // the partial text stays readable.
    EXPECT_EQ(s->truncated, 1);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN,
                        "funasr_nano run: output truncated at 256 tokens \xE2\x80\x94 decode reached the generation "
                        "budget before end-of-stream; the transcript may be incomplete."));
    std::string expected;
    // The loop emits two tokens per turn, so 256 tokens are 128 repeats of the pair.
    for (int i = 0; i < 128; ++i) expected += " hello world";
    EXPECT_EQ(o.text, expected);
    EXPECT_EQ(o.n_segments, 1);
}

TEST(FunAsrNanoRun, InputShorterThanOneFrame) {
    const Loaded l = nano_test::planted({"<|im_end|>"}).load("funasr_nano_short.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    nano_test::SessionPtr s = nano_test::session(l.model.get());
    LogCapture log;
    // 399 samples yield zero feature rows, and the run must fail before it produces a segment. The
    // 400-sample run below uses the same session, so the failure must not spoil it.
    const Outcome o = run_once(s.get(), nano_test::tone(399));
    EXPECT_EQ(o.status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(o.n_segments, 0);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "funasr_nano run: input too short (n_samples=399 -> T_lfr=0)"));
    // One frame is enough.
    EXPECT_EQ(run_once(s.get(), nano_test::tone(400)).status, TRANSCRIBE_OK);
}

// Samples whose features have exactly T rows, through the model's own front end.
int samples_for_rows(const FunAsrNanoModel& m, int T) {
    std::vector<float> features;
    const int hop = m.hparams.hop_length * m.hparams.lfr_n;
    for (int n = m.hparams.win_length + (T - 2) * hop; n < m.hparams.win_length + (T + 1) * hop; n += 40) {
        const std::vector<float> pcm = nano_test::tone(n);
        if (m.fbank->compute(pcm.data(), static_cast<uint64_t>(n), features) == T) return n;
    }
    // ADD_FAILURE records the failure without leaving the function, so the caller receives 0 and
    // carries on.
    ADD_FAILURE() << "no input gives " << T << " rows";
    return 0;
}

// Prompt ids around the audio positions.
int prompt_overhead(const FunAsrNanoModel& m, bool itn) {
    std::vector<int32_t> ids;
    int32_t offset = 0;
    EXPECT_EQ(build_funasr_nano_prompt(m.text_tokenizer, m.chat, nullptr, itn, 0, ids, &offset), TRANSCRIBE_OK);
    return static_cast<int>(ids.size());
}

// One audio position per feature row, so a prompt length is chosen directly.
ModelFile one_position_per_row(int max_positions) {
    ModelFile file = nano_test::planted({k_hello, "<|im_end|>"});
    file.shape.low_frame_rate = false;
    file.shape.max_positions = max_positions;
    return file;
}

// The check is prompt + 256 output tokens against the context. The session asks for 1000, below
// the model's 4096, and the message shows that the smaller figure governs.
TEST(FunAsrNanoRun, ContextLimitCountsPromptAndOutput) {
    const Loaded l = one_position_per_row(4096).load("funasr_nano_ctx.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const FunAsrNanoModel& m = l.nano();
    nano_test::SessionPtr s = nano_test::session(l.model.get(), 1000);
    const int overhead = prompt_overhead(m, false);
    // Audio rows plus overhead make 745 prompt ids, and 745 + 256 = 1001, one over the limit.
    const std::vector<float> long_pcm = nano_test::tone(samples_for_rows(m, 745 - overhead));
    {
        LogCapture log;
        const Outcome o = run_once(s.get(), long_pcm, nano_test::run_params(nullptr, 1));
        EXPECT_EQ(o.status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
        EXPECT_EQ(o.n_segments, 0);
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                            "funasr_nano run: input too long \xE2\x80\x94 " + std::to_string(745 - overhead) +
                                " audio + " + std::to_string(overhead) +
                                " prompt tokens leave no room for output within the 1000-token context (need 1001). "
                                "Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it into "
                                "segments."));
    }
    // ITN on drops the clause, and the same audio fits.
    ASSERT_LT(prompt_overhead(m, true), overhead);
    EXPECT_EQ(run_once(s.get(), long_pcm, nano_test::run_params(nullptr, 2)).status, TRANSCRIBE_OK);
    // 744 ids fit.
    const Outcome o = run_once(s.get(), nano_test::tone(samples_for_rows(m, 744 - overhead)));
    ASSERT_EQ(o.status, TRANSCRIBE_OK);
    EXPECT_EQ(o.text, " hello");
}

TEST(FunAsrNanoRun, AWindowOf2048ReusesTheSessionCache) {
    const Loaded l = one_position_per_row(40960).load("funasr_nano_window.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const FunAsrNanoModel& m = l.nano();
    nano_test::SessionPtr s = nano_test::session(l.model.get());
    const auto& nano = *static_cast<const FunAsrNanoSession*>(s.get());
    // Remembers the tensor by address; a run that rebuilt the cache would normally leave a
    // different pointer here. The reference to the session lets the later checks see its state
    // after the run.
    const ggml_tensor* cache = nano.kv.k;
    // An 800-id prompt needs 800 + 256 = 1056 positions, more than 1024 but within 2048, although
    // the model allows 40960.
    const Outcome o = run_once(s.get(), nano_test::tone(samples_for_rows(m, 800 - prompt_overhead(m, false))));
    ASSERT_EQ(o.status, TRANSCRIBE_OK);
    EXPECT_EQ(o.text, " hello");
    EXPECT_EQ(nano.kv.k, cache);
    EXPECT_EQ(nano.kv.n_ctx, 2048);
}

// A nonzero return asks the run to stop.
int abort_now(void*) { return 1; }

TEST(FunAsrNanoRun, AbortBeforeAnyWork) {
    const Loaded l = nano_test::planted({k_hello, "<|im_end|>"}).load("funasr_nano_abort.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    nano_test::SessionPtr s = nano_test::session(l.model.get());
    s->abort_callback = abort_now;
    EXPECT_EQ(run_once(s.get(), nano_test::tone(8000)).status, TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(s->aborted, 1);
    // With the callback removed, the same session must give the full answer, so an aborted run may
    // leave nothing behind that changes the next one.
    s->abort_callback = nullptr;
    EXPECT_EQ(run_once(s.get(), nano_test::tone(8000)).text, " hello");
}

}  // namespace
