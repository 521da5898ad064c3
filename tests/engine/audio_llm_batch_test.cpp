// The audio-LLM batch pieces: the one-by-one path and its result rules, the
// batched cache's reuse and the per-utterance results. The batched graphs
// and the decode are checked against single runs by the families' tests.
#include "core/audio_llm/batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "support/engine_threads.h"

namespace audio_llm_batch_test {

namespace llm = transcribe::audio_llm;
namespace lm = transcribe::causal_lm;
using Results = std::vector<transcribe_session::ResultSet>;

// Counts its own calls through the user pointer and asks for an abort from the second call on, so
// exactly one poll passes before the run must stop.
int abort_at_second(void* user) { return ++*static_cast<int*>(user) >= 2; }

TEST(AudioLlmBatchSerial, EachUtteranceStoresItsResultOrAnEmptyOneWithItsStatus) {
    transcribe_session session;
    // Sample count 1: a result; 2: truncated with text; 3: a failure.
    auto run_one = [&](const float*, int n) -> transcribe_status {
        session.text = "text " + std::to_string(n);
        session.has_result = 1;
        // Nothing here clears the segments, so the list would grow to two or more if the batch did
        // not empty the session's result before each utterance; the size check of one below rests
        // on this.
        session.segments.push_back({});
        if (n == 2) return TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
        if (n == 3) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        return TRANSCRIBE_OK;
    };
    const float sample = 0.0f;
    // Index 1 has a null pointer and index 2 a count of zero. Both must give
    // TRANSCRIBE_ERR_INVALID_ARGUMENT in their own slot, while the utterances after them still
    // run, so the results keep the order and number of the inputs.
    const std::vector<const float*> pcm{&sample, nullptr, &sample, &sample, &sample, &sample};
    const std::vector<int> n{1, 1, 0, 2, 3, 1};
    ASSERT_EQ(llm::run_batch_serial(session, pcm.data(), n.data(), 6, run_one), TRANSCRIBE_OK);
    const Results& r = session.results;
    ASSERT_EQ(r.size(), 6u);
    const int32_t status[] = {TRANSCRIBE_OK,
                              TRANSCRIBE_ERR_INVALID_ARGUMENT,
                              TRANSCRIBE_ERR_INVALID_ARGUMENT,
                              TRANSCRIBE_ERR_OUTPUT_TRUNCATED,
                              TRANSCRIBE_ERR_OUT_OF_MEMORY,
                              TRANSCRIBE_OK};
    for (size_t i = 0; i < r.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r[i].status, status[i]);
        // Only an OK run keeps its result here. The truncated run at index 3 did set "text 2", yet
        // its slot holds an empty text and no segments; the batched path tested below keeps a
        // truncated text instead.
        const bool kept = status[i] == TRANSCRIBE_OK;
        EXPECT_EQ(r[i].text, kept ? "text 1" : "");
        EXPECT_EQ(r[i].has_result, kept ? 1 : 0);
        EXPECT_EQ(r[i].segments.size(), kept ? 1u : 0u);  // the result is cleared before each run
    }

    // An abort before the second utterance keeps the first result.
    transcribe_session aborted;
    int calls = 0;
    aborted.abort_callback = abort_at_second;
    aborted.abort_user_data = &calls;
    auto ok = [&](const float*, int) {
        aborted.text = "first";
        return TRANSCRIBE_OK;
    };
    // The batch has three utterances, but the poll before the second one ends it. The result list
    // then stops at the one finished entry and is not padded to three, so a caller must take its
    // length from results and not from n.
    EXPECT_EQ(llm::run_batch_serial(aborted, pcm.data(), n.data(), 3, ok), TRANSCRIBE_ERR_ABORTED);
    ASSERT_EQ(aborted.results.size(), 1u);
    EXPECT_EQ(aborted.results[0].text, "first");
    EXPECT_EQ(aborted.aborted, 1);
}

TEST(AudioLlmBatchResults, EndDroppedSegmentAddedTimesShared) {
    transcribe_session session;
    // At the 16000 Hz passed below these counts last 1000, 500, 250 and 1500 ms.
    const std::vector<int> n{16000, 8000, 4000, 24000};
    const std::vector<int32_t> status{0, TRANSCRIBE_ERR_INPUT_TOO_LONG, 0, 0};
    // Utterance 1 was refused before the decode: its id list stays empty, its earlier status is
    // what gets stored, and it takes no share of the times.
    const std::vector<uint8_t> decoded{1, 0, 1, 1};
    const int32_t eos = 9;
    const std::vector<std::vector<int32_t>> ids{{4, 5, eos}, {}, {eos}, {4, 4}};
    const std::vector<uint8_t> truncated{0, 0, 0, 1};
    // The totals are split evenly over the three decoded utterances, not over all four: 900 / 3 =
    // 300 for the front end, 300 / 3 = 100 for the encoder and 600 / 3 = 200 for the decode.
    llm::BatchTimes times{900, 300, 600, 3};
    std::vector<std::vector<int32_t>> seen;
    llm::store_batch_results(session, 4, n.data(), 16000, status, decoded, ids, truncated, eos, times,
                             [&](int i, const std::vector<int32_t>& kept, transcribe_session::ResultSet& r) {
                                 seen.push_back(kept);
                                 r.text = "u" + std::to_string(i);
                                 // Only utterance 2 brings its own segment. The others leave the
                                 // list empty, and the store then adds one segment with the whole
                                 // text from 0 to the end of the audio.
                                 if (i == 2) r.segments.push_back({"own", 5, 6});
                             });
    // The callback runs for decoded utterances only and sees the ids without the trailing end id.
    // Utterance 2 held nothing but the end id, so it is still called, with an empty list.
    EXPECT_EQ(seen, (std::vector<std::vector<int32_t>>{{4, 5}, {}, {4, 4}}));
    const Results& r = session.results;
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].status, TRANSCRIBE_OK);
    EXPECT_EQ(r[0].has_result, 1);
    ASSERT_EQ(r[0].segments.size(), 1u);
    EXPECT_EQ(r[0].segments[0].text, "u0");
    EXPECT_EQ(r[0].segments[0].t0_ms, 0);
    EXPECT_EQ(r[0].segments[0].t1_ms, 1000);
    EXPECT_EQ(r[0].frontend_us, 300);
    EXPECT_EQ(r[0].encode_us, 100);
    EXPECT_EQ(r[0].decode_us, 200);
    EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
    EXPECT_EQ(r[1].has_result, 0);
    EXPECT_TRUE(r[1].segments.empty());
    ASSERT_EQ(r[2].segments.size(), 1u);  // the family's own segment stays
    EXPECT_EQ(r[2].segments[0].text, "own");
    EXPECT_EQ(r[3].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(r[3].text, "u3");
    EXPECT_EQ(r[3].segments[0].t1_ms, 1500);
    EXPECT_EQ(session.truncated, 1);
}

TEST(AudioLlmBatchCache, ReusedForTheSameSequencesAndWindow) {
    ggml_backend_t cpu = test_support::cpu_backend();
    lm::KvCache cache;
    bool reused = true;
    ASSERT_TRUE(llm::ensure_batched_kv(cache, cpu, 2, 1024, 2, 4, 1, GGML_TYPE_F16, false, &reused));
    EXPECT_FALSE(reused);
    const ggml_tensor* first = cache.k;
    // Ones are written so that the second call has something to clear: a reused cache must read
    // back as zeros, or rows of the last batch would leak into the next.
    std::vector<ggml_fp16_t> ones(8, ggml_fp32_to_fp16(1.0f)), back(8);
    ggml_backend_tensor_set(cache.k, ones.data(), 0, sizeof(ggml_fp16_t) * ones.size());
    ASSERT_TRUE(llm::ensure_batched_kv(cache, cpu, 2, 1024, 2, 4, 1, GGML_TYPE_F16, false, &reused));
    EXPECT_TRUE(reused);
    EXPECT_EQ(cache.k, first);
    ggml_backend_tensor_get(cache.k, back.data(), 0, sizeof(ggml_fp16_t) * back.size());
    for (ggml_fp16_t v : back) EXPECT_EQ(ggml_fp16_to_fp32(v), 0.0f);
    struct Case {
        const char* label;
        int n_seq, n_ctx;
        bool at_least, reused;
        int kept_n_ctx;
    };
    // The rows share one cache and must stay in this order, as each starts from what the one
    // before left: 1024 becomes 512, grows to 1024, stays at 1024 when 512 is enough, and is
    // rebuilt for three sequences.
    const Case cases[] = {
        {"smaller window, exact", 2, 512, false, false, 512},
        {"larger window, at least", 2, 1024, true, false, 1024},
        {"smaller window, at least", 2, 512, true, true, 1024},
        {"another batch size", 3, 1024, true, false, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(llm::ensure_batched_kv(cache, cpu, c.n_seq, c.n_ctx, 2, 4, 1, GGML_TYPE_F16, c.at_least, &reused));
        EXPECT_EQ(reused, c.reused);
        EXPECT_EQ(cache.n_seq, c.n_seq);
        EXPECT_EQ(cache.n_ctx, c.kept_n_ctx);
    }
    // The cache's tensors live in a buffer of this back end, so the cache goes first.
    cache.free();
    ggml_backend_free(cpu);
}

}  // namespace audio_llm_batch_test
