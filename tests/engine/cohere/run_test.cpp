// Whole runs of planted cohere models: the CPU path and the window path of
// a GPU-kind plan, the batch path against single runs, translation refused,
// the prompt pieces, the context limit, a failing window step and the
// truncation warnings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/cohere/planted.h"
#include "ggml-cpu.h"
#include "models/cohere/cohere.h"
#include "support/log_capture.h"
#include "support/sensevoice_planted.h"

// Named, so that a batched build with other families' tests sees no clash.
namespace cohere_run_test {

using cohere_test::ModelPtr;
using cohere_test::Planted;
using cohere_test::session_of;
using cohere_test::SessionPtr;
using test_support::k_cohere_prompt;
using test_support::LogCapture;
using transcribe::BackendKind;
using transcribe::cohere::CohereModel;
using transcribe::cohere::CohereSession;

// The three escaped bytes are a dash in UTF-8, which keeps the text independent of the encoding of
// this source. %d takes the number of generated tokens, without the prompt.
constexpr const char* k_truncated =
    "cohere run: output truncated at %d tokens \xE2\x80\x94 decode reached the context/budget before end-of-stream; "
    "transcript may be incomplete.";

std::string truncated_text(int generated) {
    // The filled-in text is far below 255 characters, so snprintf does not cut it and it can be
    // compared whole.
    char line[256];
    std::snprintf(line, sizeof(line), k_truncated, generated);
    return line;
}

std::vector<float> audio(float seconds = 0.5f) { return test_support::tone(600.0f, seconds); }

using test_support::run_once;
using test_support::run_params;
using Outcome = test_support::RunOutcome;

ModelPtr the_cats_on(BackendKind kind, const std::string& name) {
    Planted p;
    p.the_cats();
    return p.load(name, kind);
}

TEST(CohereRun, KnownTextOnTheCpuAndTheWindowPaths) {
    for (BackendKind kind : {BackendKind::cpu, BackendKind::vulkan}) {
        SCOPED_TRACE(transcribe::kind_name(kind));
        ModelPtr model = the_cats_on(kind, "cohere_run.gguf");
        ASSERT_NE(model, nullptr);
        // Without this line both rounds could take the CPU path unnoticed and the test would still
        // pass.
        EXPECT_EQ(static_cast<const CohereModel*>(model.get())->plan.primary_kind, kind);
        SessionPtr s = session_of(model.get());
        LogCapture log;
        const Outcome out = run_once(s.get(), audio());
        EXPECT_EQ(out.status, TRANSCRIBE_OK);
        EXPECT_EQ(out.text, "the cats");
        EXPECT_EQ(out.segments, 1);
        // The prompt fills positions 0 to 9, and position 9 predicts "the". Feeding "the", "cat"
        // and "s" fills 10 to 12, and position 12 predicts the end id, which is not fed itself: 10
        // + 3 = 13.
        EXPECT_EQ(static_cast<CohereSession*>(s.get())->kv.n_past, k_cohere_prompt + 3);
        EXPECT_EQ(s->truncated, 0);
        // The language picks the pieces: "de" is in the vocabulary too.
        transcribe_run_params params = run_params();
        // Another language changes two pieces of the prompt but not its length, so the positions
        // in the planted schedule still match and the text is the same.
        params.language = "de";
        EXPECT_EQ(run_once(s.get(), audio(), &params).text, "the cats");
    }
}

TEST(CohereRun, BatchEqualsSingleRuns) {
    for (BackendKind kind : {BackendKind::cpu, BackendKind::cuda}) {
        SCOPED_TRACE(transcribe::kind_name(kind));
        ModelPtr model = the_cats_on(kind, "cohere_batch.gguf");
        ASSERT_NE(model, nullptr);
        // Different lengths, so each batch entry has to be run with its own sample count.
        const std::vector<float> a = audio(0.5f), b = audio(1.1f);
        SessionPtr single = session_of(model.get());
        const Outcome one = run_once(single.get(), a), two = run_once(single.get(), b);
        EXPECT_EQ(one.text, "the cats");

        SessionPtr batch = session_of(model.get());
        // The empty entry stands in the middle on purpose: it must fail alone, the call as a whole
        // still returns OK, and results[i] keeps belonging to pcm[i] on both sides of it.
        const float* pcm[3] = {a.data(), nullptr, b.data()};
        const int n[3] = {static_cast<int>(a.size()), 0, static_cast<int>(b.size())};
        ASSERT_EQ(transcribe::cohere::run_batch(batch.get(), pcm, n, 3, nullptr), TRANSCRIBE_OK);
        const auto& results = batch->results;
        ASSERT_EQ(results.size(), 3u);
        EXPECT_EQ(results[0].status, one.status);
        EXPECT_EQ(results[0].text, one.text);
        EXPECT_EQ(results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(results[2].status, two.status);
        EXPECT_EQ(results[2].text, two.text);
    }
}

TEST(CohereRun, TranslationIsRefused) {
    for (bool announced : {false, true}) {
        SCOPED_TRACE(announced ? "stt.capability.translate true" : "no capability key");
        Planted p;
        p.the_cats();
        // The extra keys are written after the fixture's own. Even a file that announces
        // translation must end up with caps.translate false.
        if (announced) p.extra_keys = [](test_support::GgufWriter& w) { w.set_bool("stt.capability.translate", true); };
        ModelPtr model = p.load("cohere_translate.gguf");
        ASSERT_NE(model, nullptr);
        EXPECT_FALSE(model->caps.translate);
        SessionPtr s = session_of(model.get());
        transcribe_run_params params = run_params();
        params.task = TRANSCRIBE_TASK_TRANSLATE;
        params.target_language = "de";
        EXPECT_EQ(run_once(s.get(), audio(), &params).status, TRANSCRIBE_ERR_UNSUPPORTED_TASK);

        // The family's own slots refuse it too, with a message.
        const std::vector<float> pcm = audio();
        const char* message = "cohere run: translation (task 1) is not supported; the model only transcribes";
        LogCapture log;
        EXPECT_EQ(transcribe::cohere::run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &params),
                  TRANSCRIBE_ERR_UNSUPPORTED_TASK);
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, message));
        const float* one[1] = {pcm.data()};
        const int n[1] = {static_cast<int>(pcm.size())};
        // Cleared because the line left by run() would otherwise satisfy the check on run_batch().
        log.clear();
        EXPECT_EQ(transcribe::cohere::run_batch(s.get(), one, n, 1, &params), TRANSCRIBE_ERR_UNSUPPORTED_TASK);
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, message));
        // The task is refused for the batch as a whole, so there are no results per entry, unlike
        // the null entry in BatchEqualsSingleRuns, which gets a result with its own error.
        EXPECT_TRUE(s->results.empty());
    }
}

TEST(CohereRun, PromptPieces) {
    // Ten pieces, the length the planted schedules count from. The first is U+2581, the
    // SentencePiece mark for a word start, and the language stands twice, at 4 and 5.
    const std::vector<std::string> want = {"\xE2\x96\x81",        "<|startofcontext|>", "<|startoftranscript|>",
                                           "<|emo:undefined|>",   "<|fr|>",             "<|fr|>",
                                           "<|pnc|>",             "<|noitn|>",          "<|notimestamp|>",
                                           "<|nodiarize|>"};
    EXPECT_EQ(transcribe::cohere::prompt_pieces("fr"), want);
    // Null and the empty string both fall back to English; the two lines look at one language slot
    // each.
    EXPECT_EQ(transcribe::cohere::prompt_pieces(nullptr)[4], "<|en|>");
    EXPECT_EQ(transcribe::cohere::prompt_pieces("")[5], "<|en|>");

    ModelPtr model = the_cats_on(BackendKind::cpu, "cohere_pieces.gguf");
    ASSERT_NE(model, nullptr);
    SessionPtr s = session_of(model.get());
    struct Case {
        const char* language;
        const char* message;
    };
    // prompt_pieces() builds a prompt for "fr" without complaint, as seen above. The refusal comes
    // in the run, when a piece is looked up in the model's vocabulary and not found.
    const Case cases[] = {
        {"fr", "cohere run: unknown prompt token '<|fr|>'"},
        {"th", "cohere run: unknown prompt token '<|th|>'"},
    };
    for (const Case& c : cases) {
        transcribe_run_params params = run_params();
        params.language = c.language;
        LogCapture log;
        const Outcome out = run_once(s.get(), audio(), &params);
        EXPECT_EQ(out.status, TRANSCRIBE_ERR_INVALID_ARGUMENT) << c.language;
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << c.language;
        EXPECT_EQ(out.segments, 0);
    }
    // A vocabulary without a fixed piece fails every run the same way; the
    // batch path returns 1 without a message.
    Planted p;
    p.the_cats();
    // Replaced and not removed, so the vocabulary keeps its size and the other pieces keep their
    // ids.
    p.shape.tokens[7] = "<|punct|>";  // "<|pnc|>"
    ModelPtr bare = p.load("cohere_no_pnc.gguf");
    ASSERT_NE(bare, nullptr);
    SessionPtr b = session_of(bare.get());
    LogCapture log;
    EXPECT_EQ(run_once(b.get(), audio()).status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "cohere run: unknown prompt token '<|pnc|>'"));
    const std::vector<float> pcm = audio();
    const float* one[2] = {pcm.data(), pcm.data()};
    const int n[2] = {static_cast<int>(pcm.size()), static_cast<int>(pcm.size())};
    test_support::ScopedStandInDevices devices(BackendKind::vulkan);
    Planted gp = p;
    ModelPtr gpu = gp.load("cohere_no_pnc_gpu.gguf", BackendKind::vulkan);
    ASSERT_NE(gpu, nullptr);
    SessionPtr g = session_of(gpu.get());
    // Drops the error of the single run and whatever the second load logged, so the check for an
    // empty log speaks of run_batch() alone, at every level.
    log.clear();
    EXPECT_EQ(transcribe::cohere::run_batch(g.get(), one, n, 2, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.empty());
}

TEST(CohereRun, ContextOfOneMoreThanThePrompt) {
    struct Case {
        const char* name;
        bool end_first;  // the first token is the end id
        transcribe_status status;
        const char* text;
    };
    // The first token comes out of the prompt pass, so one position more than the prompt allows
    // one token. If that is "the", the text is cut off and the run reports it; if it is the end
    // id, nothing is missing and the run succeeds with empty text.
    const Case cases[] = {
        {"a word first", false, TRANSCRIBE_ERR_OUTPUT_TRUNCATED, "the"},
        {"the end id first", true, TRANSCRIBE_OK, ""},
    };
    for (BackendKind kind : {BackendKind::cpu, BackendKind::vulkan}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << transcribe::kind_name(kind) << " " << c.name);
            Planted p;
            // With an empty schedule the planted decoder predicts the end id at once.
            if (!c.end_first) p.the_cats();
            ModelPtr model = p.load("cohere_ctx.gguf", kind);
            ASSERT_NE(model, nullptr);
            SessionPtr s = session_of(model.get(), k_cohere_prompt + 1);
            LogCapture log;
            const Outcome out = run_once(s.get(), audio());
            EXPECT_EQ(out.status, c.status);
            EXPECT_EQ(out.text, c.text);
            EXPECT_EQ(s->truncated, c.end_first ? 0 : 1);
            // Compares two truth values: the warning must be there when the text was cut and must
            // be missing when it was not.
            EXPECT_EQ(log.has(TRANSCRIBE_LOG_WARN, truncated_text(1)), !c.end_first);
        }
    }
}

// The context ends inside the decode loop: the warning comes once, from
// where decoding stopped, on both paths.
TEST(CohereRun, TruncationWarnsOnce) {
    for (BackendKind kind : {BackendKind::cpu, BackendKind::vulkan}) {
        SCOPED_TRACE(transcribe::kind_name(kind));
        ModelPtr model = the_cats_on(kind, "cohere_trunc.gguf");
        ASSERT_NE(model, nullptr);
        // The room left after the prompt sets the number of tokens: 12 - 10 = 2, "the" and "cat".
        // The "s" that would complete the word is lost.
        SessionPtr s = session_of(model.get(), k_cohere_prompt + 2);
        LogCapture log;
        const Outcome out = run_once(s.get(), audio());
        EXPECT_EQ(out.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        EXPECT_EQ(out.text, "the cat");
        // Counts warnings of any text, so a repeated one and an unrelated one both fail the test.
        int warnings = 0;
        for (const auto& [level, text] : log.lines()) {
            if (level == TRANSCRIBE_LOG_WARN) {
                ++warnings;
                EXPECT_EQ(text, truncated_text(2));
            }
        }
        EXPECT_EQ(warnings, 1);
    }
}

// Every compute after the prompt pass of a fresh session is aborted by the
// CPU back end the session computes on: the window path fails with 4 and keeps the first
// token; the CPU path stops quietly and truncates.
TEST(CohereRun, FailedStep) {
    struct Case {
        BackendKind kind;
        transcribe_status status;
        const char* error;
    };
    const Case cases[] = {
        {BackendKind::vulkan, TRANSCRIBE_ERR_GGUF_LOAD, "cohere run: step compute failed (1, n_past=10)"},
        {BackendKind::cpu, TRANSCRIBE_ERR_OUTPUT_TRUNCATED, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(transcribe::kind_name(c.kind));
        ModelPtr model = the_cats_on(c.kind, "cohere_step.gguf");
        ASSERT_NE(model, nullptr);
        SessionPtr s = session_of(model.get());
        auto* cohere = static_cast<CohereSession*>(s.get());
        // The abort callback belongs to a back end object, so the session's CPU back end has to
        // exist before the run and the run has to use this same one.
        cohere->cpu.backends(static_cast<const CohereModel*>(model.get())->plan.backends);  // made before the run
        ASSERT_NE(cohere->cpu.backend(), nullptr);
        // ggml stops a compute when the callback returns true. During the encoder and the prompt
        // pass n_past is still below 10, so they complete; the first step after them sees 10 and
        // is aborted. The 1 in the expected message is ggml's status for an aborted compute.
        ggml_backend_cpu_set_abort_callback(
            cohere->cpu.backend(),
            [](void* data) { return static_cast<CohereSession*>(data)->kv.n_past >= k_cohere_prompt; }, cohere);
        LogCapture log;
        const Outcome out = run_once(s.get(), audio());
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.text, "the");
        if (c.error != nullptr) {
            EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.error));
            // A failed step is reported as an error and not also as a truncation; the CPU path
            // below gives the warning instead.
            EXPECT_FALSE(log.has(TRANSCRIBE_LOG_WARN, truncated_text(1)));
        } else {
            EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, truncated_text(1)));
        }
        // The callback holds a bare pointer to the session, so it is taken off before the session
        // is destroyed at the end of this round.
        ggml_backend_cpu_set_abort_callback(cohere->cpu.backend(), nullptr, nullptr);
    }
}

TEST(CohereRun, ControlPiecesStayInTheText) {
    Planted p;
    // Position 9 predicts "dog" and position 10 a control piece that is also part of the prompt;
    // the end id follows.
    p.schedule = {{k_cohere_prompt - 1, test_support::k_cohere_dog},
                  {k_cohere_prompt, test_support::k_cohere_nodiarize}};
    ModelPtr model = p.load("cohere_specials.gguf");
    ASSERT_NE(model, nullptr);
    SessionPtr s = session_of(model.get());
    // The text is the same with keep_specials off and on: a control piece the decoder generates is
    // not removed in either case.
    for (int keep : {0, 1}) {
        transcribe_run_params params = run_params();
        params.keep_specials = keep;
        EXPECT_EQ(run_once(s.get(), audio(), &params).text, "dog<|nodiarize|>") << keep;
    }
}

}  // namespace cohere_run_test
