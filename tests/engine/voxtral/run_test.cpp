// The voxtral run through transcribe_run on a planted decoder whose greedy
// answer follows a successor chain: the task reaching the prompt, the
// transcript and its segment, the end id and the budget, chunking, the
// encoder's geometry checks, abort, the prompts and the context limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/voxtral/fixture.h"
#include "support/engine_run.h"

// Named, not anonymous: a batched build joins this file with others.
namespace voxtral_run_test {

using namespace transcribe::voxtral;
using test_support::LogCapture;
using voxtral_test::Loaded;
using voxtral_test::ModelFile;
using voxtral_test::piece;
using voxtral_test::planted;

// Vocabulary spellings of a space and a line feed: the piece k_sp + "hello" comes out of the
// tokenizer as " hello", which is why the expected texts below contain plain spaces.
const std::string k_sp = "\xC4\xA0", k_lf = "\xC4\x8A";

using Outcome = test_support::RunResult;

// Runs and reads the outcome back in one step, so the tests can compare status, text and segment
// even when the run failed.
Outcome run_once(transcribe_session* session, const std::vector<float>& pcm,
                 const transcribe_run_params& p = voxtral_test::run_params()) {
    return test_support::run_and_read(session, pcm, p);
}

// "[TRANSCRIBE]" answers "hello world" (with spaces and a line feed to
// trim), "[/INST]" answers "Hallo".
ModelFile two_answers(test_support::VoxtralShape shape = test_support::small_voxtral_shape()) {
    ModelFile file;
    file.shape = shape;
    const test_support::VoxtralShape& s = file.shape;
    // With this set the decoder's greedy choice after a token is its entry in successor, so the
    // last token of the prompt decides the whole answer.
    file.planted = true;
    // Each id leads to the next: "[TRANSCRIBE]", " hello", " world", a space, a line feed, then
    // the end id. The last two text pieces exist only to be trimmed.
    file.successor = test_support::chain(piece(s, "[TRANSCRIBE]"), {piece(s, k_sp + "hello"), piece(s, k_sp + "world"),
                                                                    piece(s, k_sp), piece(s, k_lf), piece(s, "</s>")});
    // "[/INST]" also stands inside the transcription prompt, but there "[TRANSCRIBE]" follows it,
    // so this entry answers only when "[/INST]" is the final token.
    file.successor[piece(s, "[/INST]")] = piece(s, "Hallo");
    file.successor[piece(s, "Hallo")] = piece(s, "</s>");
    return file;
}

TEST(VoxtralRun, TheTaskChoosesThePromptAndItsAnswer) {
    const ModelFile file = two_answers();
    const Loaded l = file.load("voxtral_tasks.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    voxtral_test::SessionPtr s = voxtral_test::session(l.model.get());
    const std::vector<float> pcm = voxtral_test::tone(4000);

    const Outcome heard = run_once(s.get(), pcm);
    ASSERT_EQ(heard.status, TRANSCRIBE_OK);
    // The raw answer is " hello world" plus a space and a line feed; both ends are trimmed, in the
    // full text and in the segment alike.
    EXPECT_EQ(heard.text, "hello world");
    ASSERT_EQ(heard.n_segments, 1);
    EXPECT_STREQ(heard.segment.text, "hello world");
    EXPECT_EQ(heard.segment.t0_ms, 0);
    // The single segment spans the input: 4000 samples at 16000 per second are 250 ms. These are
    // not decoded times, hence the timestamp kind of none below.
    EXPECT_EQ(heard.segment.t1_ms, 250);
    EXPECT_EQ(transcribe_returned_timestamp_kind(s.get()), TRANSCRIBE_TIMESTAMPS_NONE);

    // A language hint sits before "[TRANSCRIBE]", which still ends the prompt.
    EXPECT_EQ(run_once(s.get(), pcm, voxtral_test::run_params(TRANSCRIBE_TASK_TRANSCRIBE, "fr")).text, "hello world");

    // Task 1 ends its prompt on "[/INST]"; the language option plays no part.
    const Outcome translated = run_once(s.get(), pcm, voxtral_test::run_params(TRANSCRIBE_TASK_TRANSLATE, "fr", "de"));
    ASSERT_EQ(translated.status, TRANSCRIBE_OK);
    EXPECT_EQ(translated.text, "Hallo");
    EXPECT_EQ(translated.n_segments, 1);
}

// An end id as the very first token is a normal finish: status OK, not truncated, and still one
// segment, with empty text.
TEST(VoxtralRun, EndFirstGivesAnEmptyTranscript) {
    const Loaded l = planted("[TRANSCRIBE]", {"</s>"}).load("voxtral_end_first.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    voxtral_test::SessionPtr s = voxtral_test::session(l.model.get());
    const Outcome o = run_once(s.get(), voxtral_test::tone(3000));
    EXPECT_EQ(o.status, TRANSCRIBE_OK);
    EXPECT_EQ(o.text, "");
    ASSERT_EQ(o.n_segments, 1);
    EXPECT_STREQ(o.segment.text, "");
    EXPECT_EQ(s->truncated, 0);
}

TEST(VoxtralRun, AnAnswerThatNeverEndsIsCutAt448) {
    ModelFile file = planted("[TRANSCRIBE]", {k_sp + "hello", k_sp + "world"});
    // Closes the loop, world back to hello, so the end id is never reached and only the budget can
    // stop the decode.
    file.successor[piece(file.shape, k_sp + "world")] = piece(file.shape, k_sp + "hello");
    const Loaded l = file.load("voxtral_no_end.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    voxtral_test::SessionPtr s = voxtral_test::session(l.model.get());
    LogCapture log;
    const Outcome o = run_once(s.get(), voxtral_test::tone(3000));  // one chunk, two embeddings
    // The status is an error, yet the text and its segment are still delivered, as the checks
    // below require.
    EXPECT_EQ(o.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(s->truncated, 1);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN,
                        "voxtral run: output truncated at 448 tokens \xE2\x80\x94 decode reached the generation budget "
                        "before end-of-stream; the transcript may be incomplete."));
    std::string expected;
    // 448 tokens alternate between two words, which makes 224 pairs; substr(1) drops the leading
    // space that the run trims.
    for (int i = 0; i < 224; ++i) expected += " hello world";
    EXPECT_EQ(o.text, expected.substr(1));
    EXPECT_EQ(o.n_segments, 1);
}

TEST(VoxtralRun, ChunksOfTheInput) {
    const Loaded l = two_answers().load("voxtral_chunks.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    voxtral_test::SessionPtr s = voxtral_test::session(l.model.get());
    // A reference into the live session, so after each run it shows that run's state.
    const VoxtralSession& vs = voxtral_test::vox_session(s.get());
    const test_support::VoxtralShape shape = test_support::small_voxtral_shape();
    const size_t per_chunk = size_t(shape.tokens_per_chunk()) * size_t(shape.lm.n_embd);
    struct Case {
        int samples;
        int chunks;
    };
    // The chunk count rounds up: a single sample fills a whole padded chunk, an exact chunk stays
    // one, and one sample more opens a second.
    for (const Case c : {Case{1, 1}, Case{shape.chunk_samples(), 1}, Case{shape.chunk_samples() + 1, 2}}) {
        SCOPED_TRACE(c.samples);
        const Outcome o = run_once(s.get(), voxtral_test::tone(c.samples));
        ASSERT_EQ(o.status, TRANSCRIBE_OK);
        EXPECT_EQ(o.text, "hello world");
        // The session is shared by the three cases, so the size also proves that a run replaces
        // the embeddings of the one before; appending would already fail at the second case.
        EXPECT_EQ(vs.audio_emb.size(), per_chunk * size_t(c.chunks));
    }

    // The geometry's defaults: 30 s chunks, frames from the hop.
    VoxtralHParams h = l.vox().hparams;
    // Zero means "not given" for both fields, so the geometry has to work them out from the chunk
    // length and the hop.
    h.n_samples = 0;
    h.nb_max_frames = 0;
    // One sample over 30 s: 30 * 16000 = 480000 samples per chunk, 480000 / 160 = 3000 frames, two
    // chunks. n_audio is 4 because it follows the model's own 8 positions, two embeddings per
    // chunk, and not the 3000 frames.
    const ChunkGeometry g = chunk_geometry(h, 480001);
    EXPECT_EQ(g.chunk_samples, 480000);
    EXPECT_EQ(g.chunk_frames, 3000);
    EXPECT_EQ(g.n_chunks, 2);
    EXPECT_EQ(g.n_audio, 4);
    h.chunk_length = 10;
    // chunk_length is in seconds: 10 * 16000 = 160000.
    EXPECT_EQ(chunk_geometry(h, 1).chunk_samples, 160000);
}

TEST(VoxtralRun, EncoderGeometryFaultsAreStatusFour) {
    struct Case {
        const char* what;
        test_support::VoxtralShape shape;
        // Optional hook that changes keys while the model file is written; null leaves the file as
        // the shape describes it.
        std::function<void(test_support::GgufWriter&)> keys;
        std::string message;
    };
    test_support::VoxtralShape bands = test_support::small_voxtral_shape();
    // The encoder is built for 128 bands while the key hook tells the front end to make 80, so the
    // two disagree within one file.
    bands.mel_bins = 128;
    test_support::VoxtralShape odd = test_support::long_chunk_voxtral_shape();
    // 2998 frames pass the evenness test but halve to 1499, one short of the 1500 positions.
    odd.nb_max_frames = 2998;
    const std::vector<Case> cases = {
        {"80 bands for an encoder of 128", bands,
         [](test_support::GgufWriter& w) { w.set_u32("stt.frontend.num_mels", 80); },
         "voxtral run: mel bins 80 != 128"},
        {"2998 frames for 1500 positions", odd, nullptr,
         "voxtral encoder: T_enc=1499 != max_source_positions=1500 (mel must be padded to 3000 frames)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModelFile file = two_answers(c.shape);
        file.keys = c.keys;
        const Loaded l = file.load("voxtral_geometry.gguf");
        // Such a file loads without complaint; the mismatch comes up only when a run builds its
        // input. The status is still the one for a bad model file, since no other audio would
        // help.
        ASSERT_EQ(l.status, TRANSCRIBE_OK);
        voxtral_test::SessionPtr s = voxtral_test::session(l.model.get());
        LogCapture log;
        const Outcome o = run_once(s.get(), voxtral_test::tone(1000));
        EXPECT_EQ(o.status, TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_EQ(o.n_segments, 0);
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message));
    }
    // Frames beyond what the front end gives fail before the encoder.
    test_support::VoxtralShape many = test_support::small_voxtral_shape();
    // One chunk now asks for 40 frames, more than the front end produces from this shape's chunk.
    many.nb_max_frames = 40;
    ModelFile file = two_answers(many);
    const Loaded l = file.load("voxtral_frames.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    voxtral_test::SessionPtr s = voxtral_test::session(l.model.get());
    LogCapture log;
    EXPECT_EQ(run_once(s.get(), voxtral_test::tone(1000)).status, TRANSCRIBE_ERR_GGUF_LOAD);
    bool found = false;
    // The front end's own frame count is left open, so only the start of the message and its end,
    // one chunk times 40 frames, are matched.
    for (const auto& [level, text] : log.lines()) {
        found = found || (level == TRANSCRIBE_LOG_ERROR && text.rfind("voxtral run: mel frames ", 0) == 0 &&
                          text.ends_with(" < 1*40"));
    }
    EXPECT_TRUE(found);
}

// Counts how often the run asks, from 1, so the final count tells where it stopped.
struct AbortAt {
    int calls = 0;
    int at = 0;  // the call that answers true
};

int abort_at(void* user) {
    auto* a = static_cast<AbortAt*>(user);
    // Equality, not "at least": just one call answers true. A run that missed that answer would
    // carry on, and its count would pass at.
    return ++a->calls == a->at ? 1 : 0;
}

TEST(VoxtralRun, AbortBeforeAChunkOrAStep) {
    ModelFile file = planted("[TRANSCRIBE]", {k_sp + "hello", k_sp + "world"});
    // An endless answer guarantees that the fifth step is reached; with an end id the decode could
    // finish first.
    file.successor[piece(file.shape, k_sp + "world")] = piece(file.shape, k_sp + "hello");
    const Loaded l = file.load("voxtral_abort.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    // One sample past a full chunk is enough for a second one.
    const int two_chunks = test_support::small_voxtral_shape().chunk_samples() + 1;
    struct Case {
        const char* what;
        int samples;
        int at;
    };
    // Calls: the run's start, each chunk, each step.
    for (const Case c :
         {Case{"at the start", 100, 1}, Case{"before chunk 2", two_chunks, 3}, Case{"before the fifth step", 100, 7}}) {
        SCOPED_TRACE(c.what);
        // A new session for each case, so the aborted flag cannot come from the case before.
        voxtral_test::SessionPtr s = voxtral_test::session(l.model.get());
        AbortAt a{0, c.at};
        s->abort_callback = abort_at;
        // The session holds a bare pointer to this local, which must stay alive until the run
        // returns.
        s->abort_user_data = &a;
        const Outcome o = run_once(s.get(), voxtral_test::tone(c.samples));
        EXPECT_EQ(o.status, TRANSCRIBE_ERR_ABORTED);
        EXPECT_EQ(s->aborted, 1);
        // Tokens already decoded are dropped: even the abort before the fifth step leaves no
        // segment.
        EXPECT_EQ(o.n_segments, 0);
        // The run never asks again once it has been told to stop.
        EXPECT_EQ(a.calls, c.at);
    }
}

TEST(VoxtralRun, Prompts) {
    const ModelFile file = two_answers();
    const Loaded l = file.load("voxtral_prompts.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const VoxtralModel& m = l.vox();
    const test_support::VoxtralShape& sh = file.shape;
    const int32_t audio = sh.audio_id();
    // Decodes the half-open range from first to last, so passing size - 1 leaves out the closing
    // control token.
    auto text_of = [&m](const std::vector<int32_t>& ids, size_t first, size_t last) {
        std::vector<int32_t> part(ids.begin() + long(first), ids.begin() + long(last));
        return m.text_tokenizer.decode(part.data(), static_cast<int32_t>(part.size()));
    };
    std::vector<int32_t> ids;
    int32_t prefix = 0, suffix = 0;
    // 3 tokens before the audio, 4 placeholders and 2 after it make 9; prefix and suffix report
    // the parts around the audio, which the prefill graph adds up again.
    ASSERT_EQ(build_transcription_prompt(m, nullptr, 4, ids, prefix, suffix), TRANSCRIBE_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{piece(sh, "<s>"), piece(sh, "[INST]"), piece(sh, "[BEGIN_AUDIO]"), audio,
                                         audio, audio, audio, piece(sh, "[/INST]"), piece(sh, "[TRANSCRIBE]")}));
    EXPECT_EQ(prefix, 3);
    EXPECT_EQ(suffix, 2);
    // An empty language counts as none. The vector still holds the previous prompt, so a length of
    // 9 also shows that the builder starts it afresh.
    ASSERT_EQ(build_transcription_prompt(m, "", 4, ids, prefix, suffix), TRANSCRIBE_OK);
    EXPECT_EQ(ids.size(), 9u);

    ASSERT_EQ(build_transcription_prompt(m, "fr", 4, ids, prefix, suffix), TRANSCRIBE_OK);
    ASSERT_GT(ids.size(), 9u);
    EXPECT_EQ(ids[7], piece(sh, "[/INST]"));
    EXPECT_EQ(text_of(ids, 8, ids.size() - 1), "lang:fr");
    EXPECT_EQ(ids.back(), piece(sh, "[TRANSCRIBE]"));
    // The hint may take several tokens, so the suffix is counted from the end of the audio, 3 + 4
    // = 7: "[/INST]", the hint and "[TRANSCRIBE]".
    EXPECT_EQ(suffix, static_cast<int32_t>(ids.size()) - 7);

    struct Target {
        const char* code;
        std::string name;
    };
    // Null and empty fall back to English. A code that is not known comes back unchanged, and the
    // lookup is case-sensitive: "de" is German but "DE" stays "DE".
    for (const Target& t : {Target{"de", "German"}, Target{nullptr, "English"}, Target{"", "English"},
                            Target{"ja", "ja"}, Target{"hi", "Hindi"}, Target{"DE", "DE"}}) {
        EXPECT_EQ(lang_name_for(t.code), t.name) << (t.code != nullptr ? t.code : "null");
    }
    const std::string instruction = "Translate this to " + lang_name_for("ja") + ".";
    // Here the text sits before "[/INST]", the reverse of the language hint, so "[/INST]" is the
    // last token. The suffix starts after 3 + 2 = 5 tokens.
    ASSERT_EQ(build_instruct_prompt(m, instruction, 2, ids, prefix, suffix), TRANSCRIBE_OK);
    EXPECT_EQ(std::vector<int32_t>(ids.begin(), ids.begin() + 5),
              (std::vector<int32_t>{piece(sh, "<s>"), piece(sh, "[INST]"), piece(sh, "[BEGIN_AUDIO]"), audio, audio}));
    EXPECT_EQ(text_of(ids, 5, ids.size() - 1), "Translate this to ja.");
    EXPECT_EQ(ids.back(), piece(sh, "[/INST]"));
    EXPECT_EQ(prefix, 3);
    EXPECT_EQ(suffix, static_cast<int32_t>(ids.size()) - 5);
}

TEST(VoxtralRun, BudgetAndCachePlan) {
    struct Case {
        int32_t n_ctx, positions, T_prompt, n_audio;
        DecodePlan plan;
    };
    // The budget is the larger of 448 and n_audio, cut to the context left. Prompt plus budget is
    // rounded up to a power of two for the span, and the cache target is the span capped by the
    // limit. Row one: 380 + 448 = 828, span 1024, target 1000. Row two: 3755 + 3750 = 7505, so
    // 8192. Last row: 32768 - 20005 = 12763.
    const Case cases[] = {
        {1000, 32768, 380, 375, {1000, 448, 1024, 1000}},
        {0, 32768, 3755, 3750, {32768, 3750, 8192, 8192}},       // ten 30 s chunks
        {40000, 32768, 385, 380, {32768, 448, 1024, 1024}},      // n_ctx above the model's: the model's
        {32768, 32768, 1505, 1500, {32768, 1500, 4096, 4096}},   // n_ctx equal to it: the same
        {0, 32768, 20005, 20000, {32768, 12763, 32768, 32768}},  // the context left caps the budget
    };
    for (const Case& c : cases) {
        const DecodePlan p = plan_decode(c.n_ctx, c.positions, c.T_prompt, c.n_audio);
        EXPECT_EQ(p.ctx_limit, c.plan.ctx_limit) << c.T_prompt;
        EXPECT_EQ(p.max_new, c.plan.max_new) << c.T_prompt;
        EXPECT_EQ(p.span, c.plan.span) << c.T_prompt;
        EXPECT_EQ(p.kv_target, c.plan.kv_target) << c.T_prompt;
    }
}

TEST(VoxtralRun, ContextLimitWithThirtySecondChunks) {
    const Loaded l = two_answers(test_support::long_chunk_voxtral_shape()).load("voxtral_ctx.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    voxtral_test::SessionPtr s = voxtral_test::session(l.model.get(), 1000);
    const VoxtralSession& vs = voxtral_test::vox_session(s.get());
    // Remembered to show by identity that the first run does not replace the cache tensor.
    const ggml_tensor* cache = vs.kv.k;

    // 375 embeddings: T_prompt 380 fits with 448 to generate; the cache stays.
    const Outcome one = run_once(s.get(), voxtral_test::tone(480000));
    ASSERT_EQ(one.status, TRANSCRIBE_OK);
    EXPECT_EQ(one.text, "hello world");
    EXPECT_EQ(vs.kv.k, cache);
    // The cache's size is separate from the context limit: it holds 4096 positions although the
    // session is limited to 1000.
    EXPECT_EQ(vs.kv.n_ctx, 4096);

    // 750 embeddings: 755 + 448 > 1000.
    LogCapture log;
    // One sample more doubles the audio tokens. The prompt of 755 would fit by itself; it is the
    // 448 reserved for the answer that takes the need to 1203. The refusal also leaves no segment
    // from the first run behind.
    const Outcome two = run_once(s.get(), voxtral_test::tone(480001));
    EXPECT_EQ(two.status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
    EXPECT_EQ(two.n_segments, 0);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                        "voxtral run: input too long \xE2\x80\x94 750 audio tokens + 5 prompt exceed the 1000-token "
                        "context (need 1203 incl. generation reserve). Shorten the audio (see "
                        "transcribe_capabilities.max_audio_ms) or split it into segments."));
}

TEST(VoxtralRun, TenChunksGrowTheCache) {
    const Loaded l = two_answers(test_support::long_chunk_voxtral_shape()).load("voxtral_ten.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    voxtral_test::SessionPtr s = voxtral_test::session(l.model.get());
    // Ten chunks of 375 embeddings make a prompt of 3755, and an equal budget of 3750 brings the
    // need to 7505.
    const Outcome o = run_once(s.get(), voxtral_test::tone(10 * 480000));
    ASSERT_EQ(o.status, TRANSCRIBE_OK);
    EXPECT_EQ(o.text, "hello world");
    const VoxtralSession& vs = voxtral_test::vox_session(s.get());
    EXPECT_EQ(vs.audio_emb.size(), size_t(3750) * size_t(l.vox().hparams.dec_hidden));
    // More than the 4096 positions seen in the test above, so the cache had to grow to the next
    // power of two; the correct answer shows that decoding works on the larger one.
    EXPECT_EQ(vs.kv.n_ctx, 8192);
}

}  // namespace voxtral_run_test
