// The voxtral_realtime batched run: batched texts against single runs on a
// planted decoder (clips of mixed lengths through the zero-padded causal
// encoder and the batched steps), the position cap per utterance, the serial
// path and its rules, the batched cache's reuse and abort.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/voxtral_realtime/fixture.h"
#include "support/batch_paths.h"

namespace vxr_batch_test {

using namespace transcribe::voxtral_realtime;
using test_support::LogCapture;
using vxr_test::Loaded;
using vxr_test::ModelFile;

using Results = std::vector<transcribe_session::ResultSet>;

// Calls the architecture's batch entry directly, so it does by itself what surrounds such a call:
// it clears the old results, builds the parameters and checks the returned status. The utterance
// count comes from `pcm` alone, so `n` must have as many entries. The results come back as a copy,
// which later runs on the same session cannot change.
Results run_batch(transcribe_session* s, const std::vector<const float*>& pcm, const std::vector<int>& n,
                  transcribe_status expected = TRANSCRIBE_OK) {
    // Results left by an earlier run must not pass for those of this call.
    s->results.clear();
    const transcribe_run_params p = vxr_test::run_params();
    EXPECT_EQ(s->model->arch->run_batch(s, pcm.data(), n.data(), static_cast<int>(pcm.size()), &p), expected);
    return s->results;
}

// The reference path: one clip through the public `transcribe_run`, whose text the batched results
// are compared with. A `draft_tokens` of 0 asks for plain greedy decoding, 1 for a run with
// drafts.
std::string run_single(transcribe_session* s, const std::vector<float>& pcm, int32_t draft_tokens) {
    const transcribe_run_params p = vxr_test::run_params(draft_tokens);
    EXPECT_EQ(transcribe_run(s, pcm.data(), static_cast<int>(pcm.size()), &p), TRANSCRIBE_OK);
    return transcribe_full_text(s);
}

// Gives one token less than asked in whole tokens, then 7 samples more, so the last token is only
// begun. For 10 tokens that is nine full ones and 7 samples, which still count as a tenth.
std::vector<float> clip_of_tokens(const test_support::VoxtralRealtimeShape& s, int tokens) {
    return vxr_test::tone((tokens - 1) * s.samples_per_token() + 7);
}

TEST(VoxtralRealtimeBatch, BatchedTextsEqualSingleRunsOnAPlantedDecoder) {
    // An answer that never ends, one word per position: the planted chain
    // wins every step by a clear margin (4 against 1), so the two paths'
    // rounding cannot part them; the encoder and projector stay random.
    ModelFile file = vxr_test::planted({vxr_test::k_hello, vxr_test::k_world});
    // `load` writes the shape into the file, so edits to it have to come before that call.
    file.shape.default_delay = 2;
    const Loaded l = file.load("vxr_batch_planted.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    // Noise whose loudness changes along the clip, so that the audio differs
    // from position to position.
    auto varying = [](int n, uint32_t seed) {
        std::vector<float> pcm = test_support::random_values(size_t(n), seed, 0.5f);
        // The gain climbs through 0, 1/3, 2/3 and 1 in blocks of 1600 samples and then starts
        // again. The 6000-sample clip sees each level once; the 21000-sample clip goes through the
        // cycle more than three times.
        for (int i = 0; i < n; ++i) pcm[size_t(i)] *= float((i / 1600) % 4) / 3.0f;
        return pcm;
    };
    const std::vector<float> short_clip = varying(6000, 5), long_clip = varying(21000, 6);
    vxr_test::SessionPtr s = vxr_test::session(l.model.get());
    const std::string first = run_single(s.get(), short_clip, 0);
    const std::string second = run_single(s.get(), long_clip, 0);
    // Two empty texts would compare equal and show nothing, so the reference must hold words.
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(run_single(s.get(), long_clip, 1), second);  // drafts give the greedy text too

    // The long clip comes first, the null one in the middle and the short one last, so the results
    // must keep the order of the input although one entry is never decoded and the others differ
    // in length.
    const Results r = run_batch(s.get(), {long_clip.data(), nullptr, short_clip.data()},
                                {int(long_clip.size()), 10, int(short_clip.size())});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].status, TRANSCRIBE_OK);
    EXPECT_EQ(r[0].text, second);
    // The null clip fails alone: the call as a whole still returned OK, and its neighbours keep
    // their texts.
    EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(r[1].has_result, 0);
    EXPECT_EQ(r[2].status, TRANSCRIBE_OK);
    EXPECT_EQ(r[2].text, first);
    ASSERT_EQ(r[2].segments.size(), 1u);
    EXPECT_EQ(r[2].segments[0].text, first);
    // 6000 samples at 16 kHz are 375 ms. The segment therefore ends with its own clip and not with
    // the longer one it was padded to.
    EXPECT_EQ(r[2].segments[0].t1_ms, 375);
}

TEST(VoxtralRealtimeBatch, EachUtteranceDecodesUpToItsOwnLastEmbedding) {
    // An answer that never ends: one word per position, to the clip's end.
    const Loaded l = vxr_test::planted({vxr_test::k_hello, vxr_test::k_world}).load("vxr_batch_lengths.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    vxr_test::SessionPtr s = vxr_test::session(l.model.get());
    const std::vector<float> short_clip = vxr_test::tone(3000), long_clip = vxr_test::tone(20000);
    const std::string first = run_single(s.get(), short_clip, 0), second = run_single(s.get(), long_clip, 0);
    // The texts must differ in length here; otherwise equal texts below would not show that each
    // utterance stops at its own end. The short clip is first in the batch, so its end must not
    // stop the long one.
    ASSERT_LT(first.size(), second.size());
    const Results r = run_batch(s.get(), {short_clip.data(), long_clip.data()},
                                {int(short_clip.size()), int(long_clip.size())});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].text, first);
    EXPECT_EQ(r[1].text, second);
}

TEST(VoxtralRealtimeBatch, AnUtteranceAtThePositionCapGets17) {
    ModelFile file = vxr_test::planted({vxr_test::k_hello, "</s>"});
    // One token decides: the log line below counts 60 audio tokens for the 11-token clip, padding
    // included, so the 10-token clip comes to 59. Reaching the cap of 60 is already too long.
    file.shape.dec_max_positions = 60;
    const Loaded l = file.load("vxr_batch_cap.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    vxr_test::SessionPtr s = vxr_test::session(l.model.get());
    const std::vector<float> fits = clip_of_tokens(file.shape, 10), over = clip_of_tokens(file.shape, 11);
    LogCapture log;
    const Results r = run_batch(s.get(), {fits.data(), over.data()}, {int(fits.size()), int(over.size())});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].status, TRANSCRIBE_OK);
    EXPECT_EQ(r[0].text, "hello");
    EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
    EXPECT_EQ(r[1].has_result, 0);
    // The message names the utterance by its index in the caller's batch, which is 1 for the
    // second clip.
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                        "voxtral_realtime run_batch: utterance 1 input too long \xE2\x80\x94 60 audio tokens "
                        "exceed the model's 60-token absolute position cap (dec_max_position, ~2.9 h). Shorten the "
                        "audio. See transcribe_capabilities.max_audio_ms."));

    // Nothing left to decode: one result each and no batched cache.
    vxr_test::SessionPtr fresh = vxr_test::session(l.model.get());
    for (const transcribe_session::ResultSet& one :
         run_batch(fresh.get(), {over.data(), nullptr}, {int(over.size()), 5})) {
        EXPECT_EQ(one.has_result, 0);
    }
    // The check needs a session of its own, since a batched cache stays on its session between
    // runs.
    EXPECT_EQ(vxr_test::vx_session(fresh.get()).kv_batched.k, nullptr);
}

TEST(VoxtralRealtimeBatch, SerialPathForOneUtteranceNoFlashAndDumps) {
    const Loaded l = vxr_test::planted({vxr_test::k_hello, vxr_test::k_world, "</s>"}).load("vxr_batch_serial.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = vxr_test::tone(8000);
    test_support::for_each_batch_path("vxr_batch_dumps", [&](const test_support::BatchPathCase& c) {
        SCOPED_TRACE(c.label);
        // A new session for each case, because a cache made by one case would still be there when
        // the next one checks for it.
        vxr_test::SessionPtr s = vxr_test::session(l.model.get());
        // All utterances of a case share one clip, so a single expected text serves whatever `c.n`
        // is.
        const Results r = run_batch(s.get(), std::vector<const float*>(size_t(c.n), pcm.data()),
                                    std::vector<int>(size_t(c.n), int(pcm.size())));
        ASSERT_EQ(r.size(), size_t(c.n));
        for (const transcribe_session::ResultSet& one : r) EXPECT_EQ(one.text, "hello world");
        // Only the batched path makes the batched cache.
        EXPECT_EQ(vxr_test::vx_session(s.get()).kv_batched.k == nullptr, c.serial);
    });
}

TEST(VoxtralRealtimeBatch, BatchedCacheIsReusedForTheSameBatchWithRoom) {
    const Loaded l = vxr_test::planted({vxr_test::k_hello, "</s>"}).load("vxr_batch_cache.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    vxr_test::SessionPtr s = vxr_test::session(l.model.get());
    // A reference, so the checks below see the cache as each later run leaves it.
    const Session& vs = vxr_test::vx_session(s.get());
    const std::vector<float> a = vxr_test::tone(8000), b = vxr_test::tone(4000);
    run_batch(s.get(), {a.data(), b.data()}, {int(a.size()), int(b.size())});
    // The address of the tensor is the witness for reuse: a rebuilt cache would show another one
    // in the check after the second batch.
    const ggml_tensor* first = vs.kv_batched.k;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(vs.kv_batched.n_seq, 2);
    EXPECT_EQ(vs.kv_batched.n_ctx, 1024);
    // Again two utterances, and both shorter than the longest of the first batch, so the cache
    // fits in count and in length. The text is checked too, because entries left by the first
    // batch must not reach the second.
    const Results again = run_batch(s.get(), {b.data(), b.data()}, {int(b.size()), int(b.size())});
    EXPECT_EQ(vs.kv_batched.k, first);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].text, "hello");
    // A third utterance no longer fits a cache made for two. The count is checked and not the
    // address, since a new allocation may land where the old one was.
    run_batch(s.get(), {b.data(), b.data(), b.data()}, {int(b.size()), int(b.size()), int(b.size())});
    EXPECT_EQ(vs.kv_batched.n_seq, 3);
}

TEST(VoxtralRealtimeBatch, AbortStopsTheBatch) {
    const Loaded l = vxr_test::planted({vxr_test::k_hello, vxr_test::k_world, "</s>"}).load("vxr_batch_abort.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    vxr_test::SessionPtr s = vxr_test::session(l.model.get());
    // Asks for the abort at the first poll, so the batch never gets to finish an utterance.
    s->abort_callback = [](void*) { return 1; };
    const std::vector<float> pcm = vxr_test::tone(8000);
    // Two clips, because a lone one would take the serial path. An aborted batch leaves no partial
    // results, only the status and the session's `aborted` flag.
    const Results r = run_batch(s.get(), {pcm.data(), pcm.data()}, {int(pcm.size()), int(pcm.size())},
                                TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(s->aborted, 1);
}

}  // namespace vxr_batch_test
