// The funasr_nano batch slot on planted models: batched texts equal single
// runs, per-utterance failures (empty, too long, truncated), the serial path
// and its rules, abort, and the batched cache's reuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/funasr_nano/fixture.h"
#include "support/scoped_env.h"

namespace {

using namespace transcribe::funasr_nano;
using nano_test::Loaded;
using nano_test::ModelFile;
using test_support::LogCapture;

// The two leading bytes are the byte-level BPE spelling of a space, so these pieces decode to "
// hello" and " world"; that is where the leading blank in the expected texts comes from.
const std::string k_hello = "\xC4\xA0" "hello", k_world = "\xC4\xA0" "world";

// Owns the samples and the parallel pointer and count arrays that run_batch takes. The pointers
// refer into the audio vectors, so the samples must not be resized after construction.
struct Batch {
    std::vector<std::vector<float>> audio;
    std::vector<const float*> pointers;
    std::vector<int> counts;

    explicit Batch(const std::vector<int>& lengths) {
        // The audio is built completely before a pointer is taken, so no pointer depends on how a
        // growing outer vector moves its elements.
        for (int n : lengths) audio.push_back(nano_test::tone(n));
        for (size_t i = 0; i < lengths.size(); ++i) {
            // A length of 0 becomes a null pointer with count 0, which is how the tests pass an
            // empty utterance.
            pointers.push_back(lengths[i] > 0 ? audio[i].data() : nullptr);
            counts.push_back(lengths[i]);
        }
    }
    transcribe_status run(transcribe_session* s, const transcribe_run_params* p = nullptr) {
        // The family's run_batch is called directly, so earlier results are dropped first; the
        // sizes and indexes the tests check then belong to this call alone.
        s->results.clear();
        return run_batch(s, pointers.data(), counts.data(), static_cast<int>(counts.size()), p);
    }
};

// The single run's text, status and segment end of one utterance.
struct Single {
    transcribe_status status;
    std::string text;
    int64_t end_ms;
};

Single single(transcribe_session* s, const std::vector<float>& pcm) {
    const transcribe_run_params p = nano_test::run_params();
    // Braced initialisers are evaluated left to right, so the run has finished before its text is
    // read. The text is copied into a std::string and outlives the next run. The end stays -1 if
    // the run gives no segment.
    Single out{transcribe_run(s, pcm.data(), static_cast<int>(pcm.size()), &p), transcribe_full_text(s), -1};
    if (transcribe_n_segments(s) > 0) {
        transcribe_segment seg;
        transcribe_segment_init(&seg);
        transcribe_get_segment(s, 0, &seg);
        out.end_ms = seg.t1_ms;
    }
    return out;
}

TEST(FunAsrNanoBatch, BatchedTextsEqualSingleRuns) {
    // The planted chain makes the decoder answer hello, world, end marker whatever the audio
    // holds, so differences between the two paths can't hide behind model output.
    const Loaded l = nano_test::planted({k_hello, k_world, "<|im_end|>"}).load("funasr_nano_batch_equal.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    nano_test::SessionPtr s = nano_test::session(l.model.get());
    // At 16 kHz these are 500 ms, 1500.5 ms and 250 ms. The unequal lengths share one batch, and
    // the half millisecond makes both paths round the segment end the same way.
    Batch batch({8000, 24008, 4000});
    ASSERT_EQ(batch.run(s.get()), TRANSCRIBE_OK);
    ASSERT_EQ(s->results.size(), 3u);
    const std::vector<transcribe_session::ResultSet> batched = s->results;  // a single run clears them
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Single one = single(s.get(), batch.audio[i]);
        const transcribe_session::ResultSet& r = batched[i];
        EXPECT_EQ(r.status, one.status);
        EXPECT_EQ(r.text, one.text);
        // The literal guards against both paths agreeing on the same wrong text.
        EXPECT_EQ(r.text, " hello world");
        ASSERT_EQ(r.segments.size(), 1u);
        EXPECT_EQ(r.segments[0].t1_ms, one.end_ms);
    }
}

TEST(FunAsrNanoBatch, EachUtteranceKeepsItsOwnStatus) {
    ModelFile file = nano_test::planted({k_hello, k_world, "<|im_end|>"});
    // 130000 samples at a hop of 160 and an lfr_n of 2 are about 406 rows. One position per row
    // overflows 400, whereas the low frame rate would need just 51 positions for them.
    file.shape.low_frame_rate = false;  // one audio position per feature row
    const Loaded l = file.load("funasr_nano_batch_status.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    nano_test::SessionPtr s = nano_test::session(l.model.get(), 400);
    // Empty, fine, too long for 400 positions (about 400 rows), fine.
    Batch batch({0, 8000, 130000, 12000});
    LogCapture log;
    // The call itself succeeds although two utterances fail; failures are reported in the result
    // slot of the utterance concerned.
    ASSERT_EQ(batch.run(s.get()), TRANSCRIBE_OK);
    ASSERT_EQ(s->results.size(), 4u);
    EXPECT_EQ(s->results[0].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s->results[0].text, "");
    EXPECT_EQ(s->results[1].status, TRANSCRIBE_OK);
    EXPECT_EQ(s->results[1].text, " hello world");
    // 8000 samples are 500 ms: the end follows the utterance's own length, not the longest one in
    // the batch. Likewise 12000 samples give 750 below.
    EXPECT_EQ(s->results[1].segments.at(0).t1_ms, 500);
    EXPECT_EQ(s->results[2].status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
    EXPECT_TRUE(s->results[2].segments.empty());
    EXPECT_EQ(s->results[3].text, " hello world");
    EXPECT_EQ(s->results[3].segments.at(0).t1_ms, 750);
    bool named = false;
    for (const auto& [level, text] : log.lines()) {
        // Searching backwards from position 0 with rfind is a prefix test. The 2 in the message is
        // the index in the caller's batch, with the empty utterance counted.
        named = named ||
                (level == TRANSCRIBE_LOG_ERROR && text.rfind("funasr_nano run_batch: utterance 2 input too long", 0) == 0);
    }
    EXPECT_TRUE(named);

    // Every utterance too long: one 17 each and no batched cache.
    nano_test::SessionPtr tight = nano_test::session(l.model.get(), 300);
    Batch all_long({130000, 130000});
    ASSERT_EQ(all_long.run(tight.get()), TRANSCRIBE_OK);
    ASSERT_EQ(tight->results.size(), 2u);
    for (const auto& r : tight->results) EXPECT_EQ(r.status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
    EXPECT_EQ(static_cast<const FunAsrNanoSession*>(tight.get())->kv_batched.k, nullptr);
}

TEST(FunAsrNanoBatch, TruncatedKeepsItsTextBatchedNotSerial) {
    ModelFile file = nano_test::planted({k_hello, k_world});
    // Pointing world back at hello closes the chain into a loop without an end marker, so decoding
    // stops only at its length limit.
    file.successor[file.shape.vocab.id(k_world)] = file.shape.vocab.id(k_hello);
    const Loaded l = file.load("funasr_nano_batch_truncated.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    nano_test::SessionPtr s = nano_test::session(l.model.get());
    std::string expected;
    // 128 rounds of two pieces are 256 generated pieces, the point where the run is cut off.
    for (int i = 0; i < 128; ++i) expected += " hello world";

    Batch two({8000, 8000});
    ASSERT_EQ(two.run(s.get()), TRANSCRIBE_OK);
    for (const auto& r : s->results) {
        EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        EXPECT_EQ(r.text, expected);
    }
    EXPECT_EQ(s->truncated, 1);

    // One utterance goes through the single run: truncated is stored empty.
    Batch one({8000});
    ASSERT_EQ(one.run(s.get()), TRANSCRIBE_OK);
    ASSERT_EQ(s->results.size(), 1u);
    EXPECT_EQ(s->results[0].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(s->results[0].text, "");
}

TEST(FunAsrNanoBatch, SerialWithoutFlashAndTheBatchedCacheReuse) {
    const Loaded l = nano_test::planted({k_hello, "<|im_end|>"}).load("funasr_nano_batch_paths.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    {
        // The variable is set before the session is made, and the session is destroyed before the
        // ScopedEnv, so the session lives wholly under it.
        test_support::ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", "1");
        nano_test::SessionPtr plain = nano_test::session(l.model.get());
        Batch batch({8000, 0, 4000});
        ASSERT_EQ(batch.run(plain.get()), TRANSCRIBE_OK);
        ASSERT_EQ(plain->results.size(), 3u);
        EXPECT_EQ(plain->results[0].text, " hello");
        EXPECT_EQ(plain->results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(plain->results[2].text, " hello");
        EXPECT_EQ(static_cast<const FunAsrNanoSession*>(plain.get())->kv_batched.k, nullptr);  // never batched
    }
    nano_test::SessionPtr s = nano_test::session(l.model.get());
    // A reference to the live session, so the checks after each run see its current cache fields.
    const auto& nano = *static_cast<const FunAsrNanoSession*>(s.get());
    Batch two({8000, 4000});
    ASSERT_EQ(two.run(s.get()), TRANSCRIBE_OK);
    // The tensor's address is kept to tell reuse from a new allocation after the second run.
    const ggml_tensor* cache = nano.kv_batched.k;
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(nano.kv_batched_n, 2);
    EXPECT_EQ(nano.kv_batched_n_kv, 1024);
    ASSERT_EQ(two.run(s.get()), TRANSCRIBE_OK);
    EXPECT_EQ(nano.kv_batched.k, cache);  // same batch and window: kept
    // A third utterance changes the batch size, so the cache for two no longer fits; the texts
    // must still be right after the change.
    Batch three({8000, 4000, 4000});
    ASSERT_EQ(three.run(s.get()), TRANSCRIBE_OK);
    EXPECT_EQ(nano.kv_batched_n, 3);
    for (const auto& r : s->results) EXPECT_EQ(r.text, " hello");
}

// The count is raised before the comparison: the first call gives 1 and lets the run go on, the
// second gives 2 and aborts.
int abort_second(void* calls) { return ++*static_cast<int*>(calls) >= 2; }

TEST(FunAsrNanoBatch, AbortBeforeTheSecondUtterance) {
    const Loaded l = nano_test::planted({k_hello, "<|im_end|>"}).load("funasr_nano_batch_abort.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    for (bool serial : {false, true}) {
        SCOPED_TRACE(serial ? "serial" : "batched");
        // Setting the variable in both rounds keeps a value from the surrounding environment out
        // of the batched one.
        test_support::ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", serial ? "1" : "0");
        nano_test::SessionPtr s = nano_test::session(l.model.get());
        // Starts again at zero for each round; a carried count would abort the serial round at its
        // first check.
        int calls = 0;
        s->abort_callback = abort_second;
        s->abort_user_data = &calls;
        Batch batch({8000, 8000, 8000});
        // Unlike a failed utterance, an abort becomes the status of the whole call.
        EXPECT_EQ(batch.run(s.get()), TRANSCRIBE_ERR_ABORTED);
        EXPECT_EQ(s->aborted, 1);
    }
}

}  // namespace
