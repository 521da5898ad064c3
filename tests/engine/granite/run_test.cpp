// The granite run through transcribe_run: on a planted decoder whose greedy
// answer follows a successor chain (word timestamps, the plain transcript,
// translation, the end first, the 256-token budget, the context limit), and
// on random weights with the tensor dumps against the plain reference.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/debug.h"
#include "engine/granite/harness.h"
#include "models/granite/granite.h"
#include "support/engine_handles.h"
#include "support/granite_fixture.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "transcribe.h"

namespace granite_run_test {

using test_support::GraniteShape;
using test_support::LogCapture;
using test_support::ModelPtr;
using test_support::SessionPtr;
using transcribe::granite::GraniteModel;
namespace gr = transcribe::granite;
using granite_harness::run_params;

using granite_harness::k_space;
using granite_harness::k_tagged;
using granite_harness::load_file;
using granite_harness::Planted;
using granite_harness::planted_model;
using granite_harness::session;
using granite_harness::tone;

// Snapshot of what a session reports after one run, gathered by run_once so that a test can
// compare whole results. The kind starts at -1 so that a value which was never read stands out.
struct Outcome {
    transcribe_status status = TRANSCRIBE_OK;
    std::string text;
    int kind = -1;
    std::vector<transcribe_segment> segments;
    std::vector<std::string> words;  // text@start-end
};

// Everything is read back whatever the status, because the tests need the results of failed runs
// too: a refused run must show no segments, while a truncated one must still show its text.
Outcome run_once(transcribe_session* s, const std::vector<float>& pcm, const transcribe_run_params& p) {
    Outcome o;
    o.status = transcribe_run(s, pcm.data(), int(pcm.size()), &p);
    o.text = transcribe_full_text(s);
    o.kind = transcribe_returned_timestamp_kind(s);
    for (int i = 0; i < transcribe_n_segments(s); ++i) {
        transcribe_segment seg;
        // The struct is initialised before the getter fills it, and the word loop below keeps the
        // same order.
        transcribe_segment_init(&seg);
        transcribe_get_segment(s, i, &seg);
        o.segments.push_back(seg);
    }
    for (int i = 0; i < transcribe_n_words(s); ++i) {
        transcribe_word w;
        transcribe_word_init(&w);
        transcribe_get_word(s, i, &w);
        // Text and times are joined into one string so that a whole word list compares in a single
        // expectation. A word "hello" from 0 to 450 ms becomes "hello@0-450".
        o.words.push_back(std::string(w.text) + "@" + std::to_string(w.t0_ms) + "-" + std::to_string(w.t1_ms));
    }
    return o;
}

// One session serves four runs in a row, so the test also shows that a run does not inherit words
// or segments from the one before it.
TEST(GraniteRun, WordTimestampsFromTheTags) {
    const Planted p;
    const ModelPtr model = planted_model(p, k_tagged, "granite_tags.gguf");
    const SessionPtr s = session(model.get());
    const std::vector<float> pcm = tone(16000);

    const Outcome timed = run_once(s.get(), pcm, run_params(TRANSCRIBE_TASK_TRANSCRIBE, TRANSCRIBE_TIMESTAMPS_WORD));
    ASSERT_EQ(timed.status, TRANSCRIBE_OK);
    EXPECT_EQ(timed.text, "hello world");
    EXPECT_EQ(timed.kind, TRANSCRIBE_TIMESTAMPS_WORD);
    // A tag counts hundredths of a second and marks the end of the word before it: [T:45] is 450
    // ms and [T:82] is 820 ms. Each word starts where the previous one ended, the first at 0.
    EXPECT_EQ(timed.words, (std::vector<std::string>{"hello@0-450", "world@450-820"}));
    ASSERT_EQ(timed.segments.size(), 1u);
    EXPECT_STREQ(timed.segments[0].text, "hello world");
    EXPECT_EQ(timed.segments[0].t0_ms, 0);
    // With word times the segment ends at the last tag, 820 ms, not at the end of the one-second
    // audio.
    EXPECT_EQ(timed.segments[0].t1_ms, 820);

    const Outcome plain = run_once(s.get(), pcm, run_params());
    ASSERT_EQ(plain.status, TRANSCRIBE_OK);
    // Without a timestamp request the tags are ordinary output and stay in the text.
    EXPECT_EQ(plain.text, "hello [T:45] world [T:82]");
    EXPECT_EQ(plain.kind, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_TRUE(plain.words.empty());
    ASSERT_EQ(plain.segments.size(), 1u);
    EXPECT_STREQ(plain.segments[0].text, "hello [T:45] world [T:82]");
    EXPECT_EQ(plain.segments[0].t0_ms, 0);
    // With no times to use, the segment spans the audio: 16000 samples last 1000 ms.
    EXPECT_EQ(plain.segments[0].t1_ms, 1000);

    // Translation keeps the chain (the prompt still ends with "ASSISTANT:").
    const Outcome translated = run_once(s.get(), pcm, run_params(TRANSCRIBE_TASK_TRANSLATE, 0, "ZH-CN"));
    EXPECT_EQ(translated.status, TRANSCRIBE_OK);
    EXPECT_EQ(translated.text, "hello [T:45] world [T:82]");

    LogCapture log;
    // The language is refused before any result is produced, and the segment of the preceding
    // successful run must be gone as well.
    const Outcome unknown = run_once(s.get(), pcm, run_params(TRANSCRIBE_TASK_TRANSLATE, 0, "xx-YY"));
    EXPECT_EQ(unknown.status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "granite: target_language 'xx-YY' is not advertised"));
    EXPECT_TRUE(unknown.segments.empty());
}

// Word times are requested, but these answers hold no tag to take them from. The run still
// succeeds and reports the kind it could deliver, which is none.
TEST(GraniteRun, EndFirstAndBlankOutputs) {
    const Planted p;
    struct Case {
        const char* label;
        std::vector<std::string> answer;
        std::string text;
    };
    const Case cases[] = {
        {"end first", {"<|end_of_text|>"}, ""},
        {"a lone underscore", {"_", "<|end_of_text|>"}, "_"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ModelPtr model = planted_model(p, c.answer, "granite_blank.gguf");
        const SessionPtr s = session(model.get());
        const Outcome o =
            run_once(s.get(), tone(8000), run_params(TRANSCRIBE_TASK_TRANSCRIBE, TRANSCRIBE_TIMESTAMPS_WORD));
        EXPECT_EQ(o.status, TRANSCRIBE_OK);
        EXPECT_EQ(o.text, c.text);
        EXPECT_EQ(o.kind, TRANSCRIBE_TIMESTAMPS_NONE);
        EXPECT_TRUE(o.words.empty());
        ASSERT_EQ(o.segments.size(), 1u);  // the run's own whole-audio segment
        // 8000 samples at 16 kHz last 500 ms.
        EXPECT_EQ(o.segments[0].t1_ms, 500);
    }
}

TEST(GraniteRun, AnAnswerWithoutEndIsCutAt256) {
    const Planted p;
    // Neither token ends the stream, so a cycle between them can be stopped by the budget alone.
    std::vector<int32_t> path = {p.id("hello"), p.id(k_space + "again")};
    // The chain starts from ":" because that is the last token of the prompt, so "hello" is the
    // first token generated.
    std::map<int32_t, int32_t> successor = test_support::chain(p.id(":"), path);
    // This closes the cycle by sending the last token of the path back to the first, replacing
    // whatever successor the chain gave it.
    successor[p.id(k_space + "again")] = p.id("hello");
    const ModelPtr model = load_file(p.shape, test_support::granite_planted_fill(p.shape, successor), "granite_loop.gguf");
    const SessionPtr s = session(model.get());
    LogCapture log;
    const Outcome o = run_once(s.get(), tone(8000), run_params());
    // Truncation is reported as an error, yet the text and the segment made so far are kept, as
    // the checks below require.
    EXPECT_EQ(o.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN,
                        "granite run: output truncated at 256 tokens \xE2\x80\x94 decode reached the generation budget "
                        "before end-of-stream; the transcript may be incomplete."));
    std::string expected;
    // A lap of the cycle is two tokens, so 256 tokens make 128 laps. The first token has no
    // leading space, which is why the laps join as "againhello".
    for (int i = 0; i < 128; ++i) expected += "hello again";
    EXPECT_EQ(o.text, expected);
    EXPECT_EQ(o.segments.size(), 1u);
}

// The limits are computed from the counts of a real first run instead of being written as
// constants, so the test follows changes in the fixture's prompt or audio length.
TEST(GraniteRun, PromptAndOutputMustFitTheContext) {
    const Planted p;
    const ModelPtr model = planted_model(p, k_tagged, "granite_limit.gguf");
    const GraniteModel& m = *static_cast<const GraniteModel*>(model.get());
    std::vector<int32_t> prefix, suffix;
    const transcribe_run_params rp = run_params();
    // The affixes are the prompt tokens before and after the audio. They must be built from the
    // same run parameters as the runs below, or the expected totals would be off.
    ASSERT_EQ(gr::build_granite_affixes(m, &rp, prefix, suffix), TRANSCRIBE_OK);
    const int n_affix = int(prefix.size() + suffix.size());

    const SessionPtr first = session(model.get());
    // The number of audio tokens is known only after a run, so this one has to succeed before the
    // session is inspected.
    ASSERT_EQ(run_once(first.get(), tone(8000), rp).status, TRANSCRIBE_OK);
    const auto& gs = *static_cast<const gr::GraniteSession*>(first.get());
    const int n_audio = gs.n_audio_tokens;
    ASSERT_GT(n_audio, 0);
    const int T_prompt = n_affix + n_audio;
    // The cache holds the prompt plus 256 output tokens, rounded up to a multiple of 256. A prompt
    // of 20 needs 276 positions, and (20 + 511) / 256 * 256 gives 512.
    EXPECT_EQ(gs.kv.n_ctx, (T_prompt + 511) / 256 * 256);
    EXPECT_GE(gs.kv.n_ctx, T_prompt + 256);

    // One position short of the prompt and its 256 tokens of output.
    const int limit = T_prompt + 255;
    const SessionPtr tight = session(model.get(), limit);
    LogCapture log;
    // The need is T_prompt + 256 and the context has T_prompt + 255, so the run is refused up
    // front instead of being cut short later.
    const Outcome o = run_once(tight.get(), tone(8000), rp);
    EXPECT_EQ(o.status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
    const std::string message = "granite run: input too long \xE2\x80\x94 " + std::to_string(n_audio) + " audio + " +
                                std::to_string(n_affix) + " prompt tokens leave no room for output within the " +
                                std::to_string(limit) + "-token context (need " + std::to_string(T_prompt + 256) +
                                "). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it into "
                                "segments.";
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, message));
    EXPECT_TRUE(o.segments.empty());

    // One more position makes the need equal to the limit, which is accepted: the bound is
    // inclusive.
    const SessionPtr exact = session(model.get(), limit + 1);
    EXPECT_EQ(run_once(exact.get(), tone(8000), rp).status, TRANSCRIBE_OK);
}

// ---- the dumps against the reference ----

std::vector<float> read_dump(const std::string& dir, const std::string& name) {
    // Opening at the end makes tellg return the file size in bytes, from which the number of
    // floats follows. The position then has to go back to 0 before reading.
    std::ifstream in(dir + "/" + name + ".f32", std::ios::binary | std::ios::ate);
    // A fatal assertion cannot be used in a function that returns a value, so a missing file is
    // recorded here and an empty vector returned, which then fails the caller's size check.
    EXPECT_TRUE(in.good()) << name;
    if (!in.good()) return {};
    std::vector<float> values(static_cast<size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
    return values;
}

void expect_near(const std::vector<float>& got, const std::vector<float>& want, double tolerance,
                 const std::string& what) {
    // The sizes must agree before the loop, which indexes both vectors by the length of the first.
    // The fatal assertion leaves this helper only, and the calling test goes on to its next stage.
    ASSERT_EQ(got.size(), want.size()) << what;
    double worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(double(got[i]) - double(want[i])));
    EXPECT_LE(worst, tolerance) << what;
}

TEST(GraniteRun, DumpedDecoderStagesMatchThePlainReference) {
    // Two key/value heads for four query heads exercise head sharing, and no multiplier is 1, so
    // leaving one out would change the numbers.
    GraniteShape shape;
    shape.dec_layers = 3;
    shape.dec_hidden = 16;
    shape.dec_heads = 4;
    shape.dec_kv_heads = 2;
    shape.dec_intermediate = 24;
    shape.attention_multiplier = 0.4f;
    shape.residual_multiplier = 0.6f;
    shape.embedding_multiplier = 1.7f;
    shape.logits_scaling = 3.0f;
    const ModelPtr model = load_file(shape, {}, "granite_dumps.gguf");
    const GraniteModel& m = *static_cast<const GraniteModel*>(model.get());
    const SessionPtr s = session(model.get());
    const std::string dir = test_support::temp_path("granite-dumps");
    // Dumps left by an earlier run are removed first, otherwise a stage that is no longer written
    // could be compared with a stale file.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const transcribe_run_params rp = run_params();
    {
        test_support::ScopedEnv env("TRANSCRIBE_DUMP_DIR", dir.c_str());
        // The debug state is reset once the variable is set, and again after the scope has ended,
        // so that dumping is on for this run and off for later tests.
        transcribe::debug::reset_state();
        const transcribe_status st = transcribe_run(s.get(), tone(8000).data(), 8000, &rp);
        // With random weights the end token may or may not turn up within the budget. Both endings
        // leave the dumps needed here.
        EXPECT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
    }
    transcribe::debug::reset_state();

    // The reference decoder over the dumped audio features and the prompt.
    const std::vector<float> audio = read_dump(dir, "proj.out");
    const size_t H = size_t(m.hparams.dec_hidden_size);
    ASSERT_EQ(audio.size() % H, 0u);
    std::vector<int32_t> prefix, suffix;
    ASSERT_EQ(gr::build_granite_affixes(m, &rp, prefix, suffix), TRANSCRIBE_OK);
    std::vector<float> injected;
    // The call also fills injected with the decoder's input, H floats for each position: prefix,
    // audio, then suffix. Its length gives the position count T.
    const test_support::CausalReference want = granite_harness::reference_of(m, prefix, audio, suffix, &injected);
    const int T = static_cast<int>(injected.size() / H);
    // The session's decoder runs flash attention over an F16 cache.
    constexpr double tol = 2e-2;
    // This is the input before any decoder layer has run, so it must match far more tightly than
    // the stages after it.
    expect_near(read_dump(dir, "dec.audio_injected"), injected, 1e-6, "dec.audio_injected");
    for (int l : {0, 1, 2}) {
        const std::string name = "dec.block." + std::to_string(l) + ".out";
        expect_near(read_dump(dir, name), want.blocks[size_t(l)], tol, name);
    }
    expect_near(read_dump(dir, "dec.out_before_head"), want.normed, tol, "dec.out_before_head");
    // The dumped logits belong to the last prompt position, T - 1, from which the first output
    // token is chosen.
    expect_near(read_dump(dir, "dec.logits_raw"), want.logits_of(T - 1, m.hparams.dec_vocab_size), tol,
                "dec.logits_raw");
    EXPECT_EQ(read_dump(dir, "enc.mel.in").size(), static_cast<const gr::GraniteSession*>(s.get())->mel_input.size());
}

}  // namespace granite_run_test
