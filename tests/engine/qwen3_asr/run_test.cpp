// The qwen3_asr run through transcribe_run on a planted decoder whose greedy
// answer follows a successor chain: transcript, language, segment, the end
// id and the 256-token budget, the language hint, the context limit and the
// cache reuse, abort and the perf lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/qwen3_asr/fixture.h"
#include "support/engine_run.h"
#include "support/scoped_env.h"

namespace {

using namespace transcribe::qwen3_asr;
using qwen3_test::Loaded;
using qwen3_test::ModelFile;
using qwen3_test::piece;
using test_support::LogCapture;

using Outcome = test_support::RunResult;

Outcome run_once(transcribe_session* session, const std::vector<float>& pcm, const char* language = nullptr) {
    return test_support::run_and_read(session, pcm, qwen3_test::run_params(language));
}

ModelFile planted(const std::vector<std::string>& answer, int n_window = 8) {
    ModelFile file;
    file.shape.n_window = n_window;
    std::vector<int32_t> path;
    for (const std::string& p : answer) path.push_back(piece(file.shape, p));
    file.planted = true;
    file.successor = test_support::chain(piece(file.shape, "\xC4\x8A"), path);
    return file;
}

const std::string k_english = "\xC4\xA0" "English", k_hi = "\xC4\xA0" "hi";

TEST(Qwen3AsrRun, TheChainAnswersAndTheHeaderGivesTheLanguage) {
    const ModelFile file = planted({"language", k_english, "<asr_text>", k_hi, "<|im_end|>"});
    const Loaded l = file.load("qwen3_chain.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    qwen3_test::SessionPtr s = qwen3_test::session(l.model.get());
    const std::vector<float> pcm = qwen3_test::tone(8000);
    const Outcome o = run_once(s.get(), pcm);
    ASSERT_EQ(o.status, TRANSCRIBE_OK);
    EXPECT_EQ(o.text, " hi");
    EXPECT_EQ(o.language, "en");
    ASSERT_EQ(o.n_segments, 1);
    EXPECT_STREQ(o.segment.text, " hi");
    EXPECT_EQ(o.segment.t0_ms, 0);
    EXPECT_EQ(o.segment.t1_ms, 500);
    EXPECT_EQ(transcribe_returned_timestamp_kind(s.get()), TRANSCRIBE_TIMESTAMPS_NONE);

    // The hint "de" ends the prompt with the marker; the chain goes on from
    // there and no language is reported.
    const Outcome hinted = run_once(s.get(), pcm, "de");
    ASSERT_EQ(hinted.status, TRANSCRIBE_OK);
    EXPECT_EQ(hinted.text, " hi");
    EXPECT_EQ(hinted.language, "");

    // A code outside the table stops the run before any audio work.
    const Outcome bad = run_once(s.get(), pcm, "EN");
    EXPECT_EQ(bad.status, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_EQ(bad.n_segments, 0);
}

TEST(Qwen3AsrRun, EndFirstGivesAnEmptyTranscript) {
    const Loaded l = planted({"<|im_end|>"}).load("qwen3_end_first.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    qwen3_test::SessionPtr s = qwen3_test::session(l.model.get());
    const Outcome o = run_once(s.get(), qwen3_test::tone(4000));
    EXPECT_EQ(o.status, TRANSCRIBE_OK);
    EXPECT_EQ(o.text, "");
    EXPECT_EQ(o.language, "");
    ASSERT_EQ(o.n_segments, 1);
    EXPECT_STREQ(o.segment.text, "");
}

TEST(Qwen3AsrRun, AnAnswerThatNeverEndsIsCutAt256) {
    ModelFile file = planted({k_english, k_hi});
    file.successor[piece(file.shape, k_hi)] = piece(file.shape, k_english);
    const Loaded l = file.load("qwen3_no_end.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    qwen3_test::SessionPtr s = qwen3_test::session(l.model.get());
    LogCapture log;
    const Outcome o = run_once(s.get(), qwen3_test::tone(4000));
    EXPECT_EQ(o.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN,
                        "qwen3_asr run: output truncated at 256 tokens \xE2\x80\x94 decode reached the generation "
                        "budget before end-of-stream; the transcript may be incomplete."));
    std::string expected;
    for (int i = 0; i < 128; ++i) expected += " English hi";
    EXPECT_EQ(o.text, expected);  // no marker: the whole answer
    EXPECT_EQ(o.n_segments, 1);
}

// The mel frame count of n samples, through the model's own front end.
int frames_of(const QwenAsrModel& m, int n) {
    std::vector<float> mel;
    int32_t mels = 0, frames = 0;
    const std::vector<float> pcm = qwen3_test::tone(n);
    EXPECT_EQ(m.mel->compute(pcm.data(), static_cast<uint64_t>(n), mel, mels, frames, 2), TRANSCRIBE_OK);
    return frames;
}

// Samples whose audio gives exactly T_enc tokens with n_window 1 (one token
// per two frames; a frame per 160 samples).
int samples_for(const QwenAsrModel& m, int T_enc) {
    const int n = 2 * T_enc * 160 + 80;
    EXPECT_EQ((frames_of(m, n) + 1) / 2, T_enc);
    return n;
}

TEST(Qwen3AsrRun, ContextLimitAndCacheReuse) {
    const Loaded l = planted({"language", k_english, "<asr_text>", k_hi, "<|im_end|>"}, 1).load("qwen3_ctx.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    qwen3_test::SessionPtr s = qwen3_test::session(l.model.get(), 1000);
    const auto& q = *static_cast<const QwenAsrSession*>(s.get());
    const ggml_tensor* cache = q.kv.k;

    // 730 audio + 15 prompt tokens: 745 + 256 > 1000.
    const std::vector<float> long_pcm = qwen3_test::tone(samples_for(l.qwen(), 730));
    {
        LogCapture log;
        const Outcome o = run_once(s.get(), long_pcm);
        EXPECT_EQ(o.status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
        EXPECT_EQ(o.n_segments, 0);
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                            "qwen3_asr run: input too long \xE2\x80\x94 730 audio + 15 prompt tokens leave no room for "
                            "output within the 1000-token context (need 1001). Shorten the audio (see "
                            "transcribe_capabilities.max_audio_ms) or split it into segments."));
    }
    // 744 fits: the 2048-position cache of the session is reused.
    const Outcome o = run_once(s.get(), qwen3_test::tone(samples_for(l.qwen(), 729)));
    ASSERT_EQ(o.status, TRANSCRIBE_OK);
    EXPECT_EQ(o.text, " hi");
    EXPECT_EQ(q.kv.k, cache);
    EXPECT_EQ(q.kv.n_ctx, 2048);

    // Without a session limit the model's 4096 positions hold it.
    qwen3_test::SessionPtr open = qwen3_test::session(l.model.get());
    EXPECT_EQ(run_once(open.get(), long_pcm).status, TRANSCRIBE_OK);
}

int abort_now(void*) { return 1; }

TEST(Qwen3AsrRun, AbortAndPerfLines) {
    const Loaded l = planted({"language", k_english, "<asr_text>", k_hi, "<|im_end|>"}).load("qwen3_perf.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    qwen3_test::SessionPtr s = qwen3_test::session(l.model.get());
    const std::vector<float> pcm = qwen3_test::tone(4000);
    s->abort_callback = abort_now;
    EXPECT_EQ(run_once(s.get(), pcm).status, TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(s->aborted, 1);
    s->abort_callback = nullptr;

    test_support::ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", "1");
    LogCapture log;
    ASSERT_EQ(run_once(s.get(), pcm).status, TRANSCRIBE_OK);
    bool found = false;
    for (const auto& [level, text] : log.lines()) {
        if (level != TRANSCRIBE_LOG_DEBUG || text.rfind("qwen3_asr perf breakdown:\n  mel ", 0) != 0) continue;
        found = true;
        EXPECT_NE(text.find("  prefill_compute "), std::string::npos) << text;
        EXPECT_NE(text.find("(4 steps, "), std::string::npos) << text;
        EXPECT_NE(text.find("\n  ---\n  sum "), std::string::npos);
    }
    EXPECT_TRUE(found);
}

}  // namespace
