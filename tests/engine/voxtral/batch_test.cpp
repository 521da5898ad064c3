// The voxtral batched run: batched texts against single runs on a planted
// decoder, the budget of the longest audio for every utterance, the
// per-utterance statuses, the serial path and its rules, and the batched
// cache's reuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/voxtral/fixture.h"
#include "support/batch_paths.h"

namespace voxtral_batch_test {

using namespace transcribe::voxtral;
using test_support::LogCapture;
using voxtral_test::Loaded;
using voxtral_test::ModelFile;
using voxtral_test::piece;
using voxtral_test::planted;

using Results = std::vector<transcribe_session::ResultSet>;

// Put in front of a word's piece name it stands for the blank before the word: the pieces k_sp +
// "hello" and k_sp + "world" come out as "hello world".
const std::string k_sp = "\xC4\xA0";

// Calls the model's run_batch entry directly. Results left by an earlier run are cleared first,
// and the return value is a copy, so it outlives the next run on the session. The utterance count
// comes from pcm alone; n must have an entry for each.
Results run_batch(transcribe_session* s, const std::vector<const float*>& pcm, const std::vector<int>& n,
                  transcribe_status expected = TRANSCRIBE_OK,
                  const transcribe_run_params& p = voxtral_test::run_params()) {
    s->results.clear();
    EXPECT_EQ(s->model->arch->run_batch(s, pcm.data(), n.data(), static_cast<int>(pcm.size()), &p), expected);
    return s->results;
}

// "[TRANSCRIBE]" answers "hello world", "[/INST]" answers "Hallo".
ModelFile two_answers(test_support::VoxtralShape shape = test_support::small_voxtral_shape()) {
    ModelFile file;
    file.shape = shape;
    const test_support::VoxtralShape& s = file.shape;
    file.planted = true;
    file.successor = test_support::chain(piece(s, "[TRANSCRIBE]"),
                                         {piece(s, k_sp + "hello"), piece(s, k_sp + "world"), piece(s, "</s>")});
    // Both chains share one map from a piece to its follower, so the last piece of the prompt
    // decides which answer the decoder gives.
    file.successor[piece(s, "[/INST]")] = piece(s, "Hallo");
    file.successor[piece(s, "Hallo")] = piece(s, "</s>");
    return file;
}

// "hello world" without end.
ModelFile endless(test_support::VoxtralShape shape = test_support::small_voxtral_shape()) {
    ModelFile file = planted("[TRANSCRIBE]", {k_sp + "hello", k_sp + "world"});
    // The ids in the chain were looked up in the small shape, so a shape passed here must number
    // its pieces the same way.
    file.shape = shape;
    // Leads back to the first word, so </s> is never chosen and the token budget alone ends the
    // answer; the length of the text then shows the budget.
    file.successor[piece(file.shape, k_sp + "world")] = piece(file.shape, k_sp + "hello");
    return file;
}

// n must be at least 1: 3 gives "hello world hello", while for 0 the substr(1) on an empty string
// would throw.
std::string hello_world_tokens(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += i % 2 == 0 ? " hello" : " world";
    return text.substr(1);
}

// The planted chain wins every step by a clear margin (4 against 1), so the
// two paths' rounding cannot part them; the encoder and projector stay random.
TEST(VoxtralBatch, BatchedTextsEqualSingleRunsOnAPlantedDecoder) {
    const Loaded l = planted("[TRANSCRIBE]", {k_sp + "hello", k_sp + "world", "</s>"}).load("voxtral_batch_planted.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const int chunk = test_support::small_voxtral_shape().chunk_samples();
    // Both lengths end 100 samples short of a whole chunk, so the last chunk is partly filled, and
    // the two audios need one and three chunks.
    const std::vector<float> one = voxtral_test::tone(chunk - 100), three = voxtral_test::tone(3 * chunk - 100);
    voxtral_test::SessionPtr s = voxtral_test::session(l.model.get());
    const transcribe_run_params p = voxtral_test::run_params();
    const transcribe_status first_status = transcribe_run(s.get(), one.data(), int(one.size()), &p);
    const std::string first = transcribe_full_text(s.get());
    const transcribe_status second_status = transcribe_run(s.get(), three.data(), int(three.size()), &p);
    const std::string second = transcribe_full_text(s.get());
    ASSERT_EQ(first, "hello world");
    ASSERT_EQ(second, "hello world");

    // The invalid entry sits between two good ones, so the last result also shows that a refused
    // utterance does not shift the others' places.
    const Results r = run_batch(s.get(), {one.data(), nullptr, three.data()}, {int(one.size()), 5, int(three.size())});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].status, first_status);
    EXPECT_EQ(r[0].text, first);
    EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(r[1].has_result, 0);
    EXPECT_EQ(r[2].status, second_status);
    EXPECT_EQ(r[2].text, second);
    ASSERT_EQ(r[2].segments.size(), 1u);
    // The segment ends with the utterance's own samples and not with the padded last chunk; 16000
    // samples would give 1000 ms.
    EXPECT_EQ(r[2].segments[0].t1_ms, int64_t(three.size()) * 1000 / 16000);
}

TEST(VoxtralBatch, TheLongestAudioSetsEveryUtterancesBudget) {
    // 30 s chunks of 375 embeddings: 10 s is one chunk, 70 s three (1125).
    const Loaded l = endless(test_support::long_chunk_voxtral_shape()).load("voxtral_batch_budget.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const std::vector<float> ten = voxtral_test::tone(10 * 16000), seventy = voxtral_test::tone(70 * 16000);
    voxtral_test::SessionPtr s = voxtral_test::session(l.model.get());
    const Results r = run_batch(s.get(), {ten.data(), seventy.data()}, {int(ten.size()), int(seventy.size())});
    ASSERT_EQ(r.size(), 2u);
    // The ten seconds make just 375 embeddings, yet that answer also has to run to the 1125 tokens
    // of its longer neighbour.
    for (const transcribe_session::ResultSet& one : r) {
        EXPECT_EQ(one.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        EXPECT_EQ(one.text, hello_world_tokens(1125));
    }
    EXPECT_EQ(s->truncated, 1);
    // 1130 prompt positions + 1125 to generate.
    EXPECT_EQ(voxtral_test::vox_session(s.get()).kv_batched.n_ctx, 4096);
}

TEST(VoxtralBatch, PerUtteranceStatuses) {
    const Loaded l = two_answers(test_support::long_chunk_voxtral_shape()).load("voxtral_batch_statuses.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const std::vector<float> ten = voxtral_test::tone(10 * 16000), seventy = voxtral_test::tone(70 * 16000);
    const int n_ten = int(ten.size()), n_seventy = int(seventy.size());
    // 375 + 5 + 448 fit 1000 positions; 1125 + 5 + 448 do not.
    voxtral_test::SessionPtr s = voxtral_test::session(l.model.get(), 1000);
    {
        LogCapture log;
        // Only the last of the three can run, and the call as a whole still returns OK. The null
        // entry has a valid length, so the pointer alone makes it invalid.
        const Results r = run_batch(s.get(), {seventy.data(), nullptr, ten.data()}, {n_seventy, n_ten, n_ten});
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(r[0].status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
        EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(r[2].status, TRANSCRIBE_OK);
        EXPECT_EQ(r[2].text, "hello world");
        ASSERT_EQ(r[2].segments.size(), 1u);
        EXPECT_EQ(r[2].segments[0].t1_ms, 10000);
        // The message gives the place in the caller's batch; 1578 is 1125 + 5 + 448.
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                            "voxtral run_batch: utterance 0 input too long \xE2\x80\x94 1125 audio tokens + 5 prompt "
                            "exceed the 1000-token context (need 1578 incl. generation reserve). Shorten the audio "
                            "(see transcribe_capabilities.max_audio_ms) or split it into segments."));
    }
    // A translation asks with the instruction.
    const transcribe_run_params translate = voxtral_test::run_params(TRANSCRIBE_TASK_TRANSLATE, nullptr, "de");
    const Results t = run_batch(s.get(), {ten.data(), ten.data()}, {n_ten, n_ten}, TRANSCRIBE_OK, translate);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[1].text, "Hallo");

    struct Case {
        const char* label;
        std::vector<const float*> pcm;
        std::vector<int> n;
        transcribe_status status;
    };
    // The second row mixes both forms of missing audio: a null pointer with a length, and a
    // pointer with length 0.
    const Case cases[] = {
        {"all too long", {seventy.data(), seventy.data()}, {n_seventy, n_seventy}, TRANSCRIBE_ERR_INPUT_TOO_LONG},
        {"no audio", {nullptr, ten.data()}, {n_ten, 0}, TRANSCRIBE_ERR_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A session of its own, because the one above has already run batches and the last check
        // wants no batched cache.
        voxtral_test::SessionPtr fresh = voxtral_test::session(l.model.get(), 1000);
        // The call returns OK even when no utterance can run; the failures show in the results
        // alone.
        const Results r = run_batch(fresh.get(), c.pcm, c.n);
        ASSERT_EQ(r.size(), 2u);
        for (const transcribe_session::ResultSet& one : r) {
            EXPECT_EQ(one.status, c.status);
            EXPECT_EQ(one.has_result, 0);
        }
        EXPECT_EQ(voxtral_test::vox_session(fresh.get()).kv_batched.k, nullptr);
    }
}

TEST(VoxtralBatch, SerialPathForOneUtteranceNoFlashAndDumps) {
    const Loaded l = endless().load("voxtral_batch_serial.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = voxtral_test::tone(2000);
    // A truncated answer keeps its text on the batched path only.
    test_support::for_each_batch_path("voxtral_batch_dumps", [&](const test_support::BatchPathCase& c) {
        SCOPED_TRACE(c.label);
        voxtral_test::SessionPtr s = voxtral_test::session(l.model.get());
        // One buffer serves as every utterance; the count c.n comes from the path under test.
        const Results r = run_batch(s.get(), std::vector<const float*>(size_t(c.n), pcm.data()),
                                    std::vector<int>(size_t(c.n), int(pcm.size())));
        ASSERT_EQ(r.size(), size_t(c.n));
        for (const transcribe_session::ResultSet& one : r) {
            EXPECT_EQ(one.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
            // 2000 samples are 125 ms, far less audio than would account for 448 tokens; the
            // budget here is the generation reserve and not the audio length.
            EXPECT_EQ(one.text, c.serial ? "" : hello_world_tokens(448));
            EXPECT_EQ(one.has_result, c.serial ? 0 : 1);
        }
    });
}

TEST(VoxtralBatch, BatchedCacheIsReusedForTheSameBatchAndWindow) {
    const Loaded l = two_answers().load("voxtral_batch_cache.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    voxtral_test::SessionPtr s = voxtral_test::session(l.model.get());
    // A reference into the session, so each check below reads the state after the latest run.
    const VoxtralSession& vs = voxtral_test::vox_session(s.get());
    const std::vector<float> pcm = voxtral_test::tone(2000);
    const int n = int(pcm.size());
    run_batch(s.get(), {pcm.data(), pcm.data()}, {n, n});
    const ggml_tensor* first = vs.kv_batched.k;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(vs.kv_batched.n_seq, 2);
    EXPECT_EQ(vs.kv_batched.n_ctx, 1024);
    const Results again = run_batch(s.get(), {pcm.data(), pcm.data()}, {n, n});
    // The same tensor pointer means that the second run kept the cache and did not allocate a new
    // one.
    EXPECT_EQ(vs.kv_batched.k, first);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1].text, "hello world");
    // A third utterance changes the batch size and not the window, so the cache needs three
    // sequences of the same 1024 positions.
    run_batch(s.get(), {pcm.data(), pcm.data(), pcm.data()}, {n, n, n});
    EXPECT_EQ(vs.kv_batched.n_seq, 3);
    EXPECT_EQ(vs.kv_batched_n, 3);
    EXPECT_EQ(vs.kv_batched_n_kv, 1024);
}

}  // namespace voxtral_batch_test
