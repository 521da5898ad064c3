// The canary_qwen run through transcribe_run on a planted decoder whose
// greedy answer follows a successor chain: the transcript and its segment,
// the end id and the 256-token budget, translation refused, the context
// limit and cache reuse, abort and the profile lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/canary_qwen/fixture.h"
#include "support/scoped_env.h"

// A named namespace: batched builds put other families' tests beside this file.
namespace canary_qwen_run_test {

using transcribe::canary_qwen::CanaryQwenModel;
using transcribe::canary_qwen::CanaryQwenSession;
using canary_qwen_test::Loaded;
using canary_qwen_test::ModelFile;
using canary_qwen_test::piece;
using test_support::LogCapture;

using Outcome = test_support::RunResult;

Outcome run_once(transcribe_session* session, const std::vector<float>& pcm, int task = 0) {
    transcribe_run_params p{};
    p.struct_size = sizeof(p);
    p.task = task;
    return test_support::run_and_read(session, pcm, p);
}

const std::string k_hello = "\xC4\xA0" "hello", k_world = "\xC4\xA0" "world", k_end = "<|im_end|>";
const std::string k_truncated =
    "canary_qwen run: output truncated at 256 tokens \xE2\x80\x94 decode reached the generation budget before "
    "end-of-stream; the transcript may be incomplete.";

TEST(CanaryQwenRun, TheChainAfterTheAssistantLineIsTheTranscript) {
    const Loaded l = canary_qwen_test::planted({k_hello, k_world, k_end}).load("cq_chain.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    canary_qwen_test::SessionPtr s = canary_qwen_test::session(l.model.get());
    const Outcome o = run_once(s.get(), canary_qwen_test::tone(8000));
    ASSERT_EQ(o.status, TRANSCRIBE_OK);
    EXPECT_EQ(o.text, " hello world");
    ASSERT_EQ(o.n_segments, 1);
    EXPECT_STREQ(o.segment.text, " hello world");
    EXPECT_EQ(o.segment.t0_ms, 0);
    EXPECT_EQ(o.segment.t1_ms, 500);
    EXPECT_EQ(transcribe_n_tokens(s.get()), 0);
    EXPECT_EQ(transcribe_returned_timestamp_kind(s.get()), TRANSCRIBE_TIMESTAMPS_NONE);
}

TEST(CanaryQwenRun, TranslationIsRefusedWhateverTheFileSays) {
    ModelFile file = canary_qwen_test::planted({k_hello, k_end});
    file.keys = [](test_support::GgufWriter& w) { w.set_bool("stt.capability.translate", true); };
    const Loaded l = file.load("cq_translate.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    EXPECT_FALSE(l.cq().caps.translate);
    canary_qwen_test::SessionPtr s = canary_qwen_test::session(l.model.get());
    const Outcome o = run_once(s.get(), canary_qwen_test::tone(4000), TRANSCRIBE_TASK_TRANSLATE);
    EXPECT_EQ(o.status, TRANSCRIBE_ERR_UNSUPPORTED_TASK);
    EXPECT_EQ(o.n_segments, 0);
}

TEST(CanaryQwenRun, EndFirstGivesAnEmptyTranscriptWithoutSteps) {
    const Loaded l = canary_qwen_test::planted({k_end}).load("cq_end_first.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    canary_qwen_test::SessionPtr s = canary_qwen_test::session(l.model.get());
    test_support::ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", "1");
    LogCapture log;
    const Outcome o = run_once(s.get(), canary_qwen_test::tone(4000));
    EXPECT_EQ(o.status, TRANSCRIBE_OK);
    EXPECT_EQ(o.text, "");
    ASSERT_EQ(o.n_segments, 1);
    EXPECT_STREQ(o.segment.text, "");
    bool steps_line = false;
    for (const auto& [level, text] : log.lines()) {
        if (text.rfind("[profile_decode] T_prompt=", 0) == 0) {
            steps_line = true;
            EXPECT_NE(text.find(" steps=0 "), std::string::npos) << text;
        }
        EXPECT_EQ(text.find("per-step compute"), std::string::npos) << text;
    }
    EXPECT_TRUE(steps_line);
}

TEST(CanaryQwenRun, TheBudgetIs256IdsThePrefillsIncluded) {
    struct Case {
        const char* name;
        int answer;  // distinct pieces t0, t1, ... before the end id
        bool ends;   // the end id follows them (else the chain loops back to t0)
        transcribe_status status;
        int ids;  // pieces in the transcript
    };
    const Case cases[] = {
        {"never ends", 300, false, TRANSCRIBE_ERR_OUTPUT_TRUNCATED, 256},
        {"end as id 256", 255, true, TRANSCRIBE_OK, 255},
        {"end as id 257", 256, true, TRANSCRIBE_ERR_OUTPUT_TRUNCATED, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelFile file;
        file.shape = test_support::small_canary_qwen_shape(300);
        std::vector<int32_t> path;
        for (int i = 0; i < c.answer; ++i) path.push_back(piece(file.shape, "t" + std::to_string(i)));
        path.push_back(c.ends ? piece(file.shape, k_end) : path.front());
        file.planted = true;
        file.successor = test_support::chain(piece(file.shape, "\xC4\x8A"), path);
        const Loaded l = file.load("cq_budget.gguf");
        ASSERT_EQ(l.status, TRANSCRIBE_OK);
        canary_qwen_test::SessionPtr s = canary_qwen_test::session(l.model.get());
        LogCapture log;
        const Outcome o = run_once(s.get(), canary_qwen_test::tone(4000));
        EXPECT_EQ(o.status, c.status);
        std::string expected;
        for (int i = 0; i < c.ids; ++i) expected += "t" + std::to_string(i);
        EXPECT_EQ(o.text, expected);
        EXPECT_EQ(o.n_segments, 1);
        EXPECT_EQ(s->truncated, c.status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED ? 1 : 0);
        EXPECT_EQ(log.has(TRANSCRIBE_LOG_WARN, k_truncated), c.status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    }
}

// The mel frame count of n samples, through the model's own front end.
int frames_of(const CanaryQwenModel& m, int n) {
    std::vector<float> mel;
    int32_t mels = 0, frames = 0;
    const std::vector<float> pcm = canary_qwen_test::tone(n);
    EXPECT_EQ(m.mel->compute(pcm.data(), static_cast<uint64_t>(n), mel, mels, frames, 2), TRANSCRIBE_OK);
    return frames;
}

// Audio positions after the 8x pre-encode (three stride-2 convolutions).
int audio_positions(int frames) {
    for (int i = 0; i < 3; ++i) frames = (frames - 1) / 2 + 1;
    return frames;
}

// Samples whose audio gives exactly `target` positions.
int samples_for(const CanaryQwenModel& m, int target) {
    for (int n = target * 1280 - 1280; n < target * 1280 + 1280; n += 160) {
        if (audio_positions(frames_of(m, n)) == target) return n;
    }
    ADD_FAILURE() << "no sample count gives " << target << " positions";
    return 0;
}

TEST(CanaryQwenRun, TheModelsPositionsBoundTheAudio) {
    // 2048 positions, no session limit: a prompt of 1792 leaves its 256.
    ModelFile file = canary_qwen_test::planted({k_hello, k_end});
    file.shape.max_positions = 2048;
    const Loaded l = file.load("cq_positions.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const CanaryQwenModel& m = l.cq();
    EXPECT_EQ(m.caps.max_audio_ms, 140800);
    const int fixed = static_cast<int>(m.prompt_prefix.size() + m.prompt_suffix.size());
    canary_qwen_test::SessionPtr s = canary_qwen_test::session(l.model.get());
    const Outcome fits = run_once(s.get(), canary_qwen_test::tone(samples_for(m, 1792 - fixed)));
    EXPECT_EQ(fits.status, TRANSCRIBE_OK);
    EXPECT_EQ(fits.text, " hello");
    LogCapture log;
    const Outcome over = run_once(s.get(), canary_qwen_test::tone(samples_for(m, 1793 - fixed)));
    EXPECT_EQ(over.status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
    EXPECT_EQ(over.n_segments, 0);
    const std::string need = "(need 2049)";
    bool found = false;
    for (const auto& [level, text] : log.lines()) found = found || text.find(need) != std::string::npos;
    EXPECT_TRUE(found);
}

TEST(CanaryQwenRun, ContextLimitAndCacheReuse) {
    const Loaded l = canary_qwen_test::planted({k_hello, k_end}).load("cq_ctx.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const CanaryQwenModel& m = l.cq();
    const int fixed = static_cast<int>(m.prompt_prefix.size() + m.prompt_suffix.size());
    // 8x subsampling: about one audio position per 8 frames of 160 samples.
    const int pcm_600 = 600 * 8 * 160;
    const int frames = frames_of(m, pcm_600);
    const int T_audio = audio_positions(frames);
    const int need = T_audio + fixed + 256;
    ASSERT_GT(need, 600);
    {
        canary_qwen_test::SessionPtr s = canary_qwen_test::session(l.model.get(), 600);
        LogCapture log;
        const Outcome o = run_once(s.get(), canary_qwen_test::tone(pcm_600));
        EXPECT_EQ(o.status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
        EXPECT_EQ(o.n_segments, 0);
        char expected[512];
        std::snprintf(expected, sizeof(expected),
                      "canary_qwen run: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for "
                      "output within the 600-token context (need %d). Shorten the audio (see "
                      "transcribe_capabilities.max_audio_ms) or split it into segments.",
                      T_audio, fixed, need);
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, expected));
    }
    // A request above the model's 4096 positions is the model's limit: the
    // same audio fits, in the session's first cache.
    canary_qwen_test::SessionPtr s = canary_qwen_test::session(l.model.get(), 100000);
    const auto& cs = *static_cast<const CanaryQwenSession*>(s.get());
    const ggml_tensor* cache = cs.kv.k;
    const Outcome o = run_once(s.get(), canary_qwen_test::tone(pcm_600));
    ASSERT_EQ(o.status, TRANSCRIBE_OK);
    EXPECT_EQ(o.text, " hello");
    EXPECT_EQ(cs.kv.k, cache);
    EXPECT_EQ(cs.kv.n_ctx, 2048);
}

int abort_now(void*) { return 1; }

TEST(CanaryQwenRun, AbortAndProfileLines) {
    const Loaded l = canary_qwen_test::planted({k_hello, k_world, k_end}).load("cq_perf.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    canary_qwen_test::SessionPtr s = canary_qwen_test::session(l.model.get());
    const std::vector<float> pcm = canary_qwen_test::tone(4000);
    s->abort_callback = abort_now;
    const Outcome aborted = run_once(s.get(), pcm);
    EXPECT_EQ(aborted.status, TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(aborted.n_segments, 0);
    EXPECT_EQ(s->aborted, 1);
    s->abort_callback = nullptr;

    test_support::ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", "1");
    LogCapture log;
    ASSERT_EQ(run_once(s.get(), pcm).status, TRANSCRIBE_OK);
    int ops = 0;
    bool steps = false, per_step = false;
    for (const auto& [level, text] : log.lines()) {
        if (level != TRANSCRIBE_LOG_DEBUG) continue;
        ops += text.rfind("[profile_decode]   op ", 0) == 0 ? 1 : 0;
        steps = steps || (text.rfind("[profile_decode] T_prompt=", 0) == 0 &&
                          text.find(" max_n_kv=1024 steps=2 use_flash=1") != std::string::npos);
        per_step = per_step || text.rfind("[profile_decode] per-step compute ms: mean=", 0) == 0;
    }
    EXPECT_GE(ops, 1);
    EXPECT_LE(ops, 12);
    EXPECT_TRUE(steps);
    EXPECT_TRUE(per_step);
}

}  // namespace canary_qwen_run_test
