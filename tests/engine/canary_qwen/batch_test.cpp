// The canary_qwen batched run: batched texts against single runs on the
// planted chain, per-utterance statuses (empty input,
// a front end or encoder that fails, too long, truncated), the serial path
// and its rules, abort, and the batched cache's reuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/canary_qwen/fixture.h"
#include "support/scoped_env.h"

// A named namespace: batched builds put other families' tests beside this file.
namespace canary_qwen_batch_test {

using canary_qwen_test::Loaded;
using canary_qwen_test::ModelFile;
using canary_qwen_test::piece;
using test_support::LogCapture;
using test_support::ScopedEnv;
using transcribe::canary_qwen::CanaryQwenSession;

using Results = std::vector<transcribe_session::ResultSet>;

// Calls the family's run_batch directly rather than through the public entry point, so the old
// results have to be cleared here and the params need their struct_size. The results are returned
// as a copy, which stays valid when the same session runs again.
Results batch(transcribe_session* s, const std::vector<const float*>& pcm, const std::vector<int>& n,
              transcribe_status expected = TRANSCRIBE_OK) {
    s->results.clear();
    transcribe_run_params p{};
    p.struct_size = sizeof(p);
    // Checks the status of the call as a whole. An utterance that fails by itself is reported in
    // its own result set, while the call still returns OK.
    EXPECT_EQ(s->model->arch->run_batch(s, pcm.data(), n.data(), static_cast<int>(pcm.size()), &p), expected);
    return s->results;
}

struct Single {
    transcribe_status status;
    std::string text;
};

// The text is copied into a std::string, so it outlives the next run on the same session.
Single single(transcribe_session* s, const std::vector<float>& pcm) {
    Single out;
    out.status = transcribe_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr);
    out.text = transcribe_full_text(s);
    return out;
}

// The two leading bytes are the byte-level BPE letter for a space, so these pieces decode to "
// hello" and " world". The last one ends the answer.
const std::string k_hello = "\xC4\xA0" "hello", k_world = "\xC4\xA0" "world", k_end = "<|im_end|>";

TEST(CanaryQwenBatch, BatchedTextsEqualSingleRuns) {
    // The planted chain wins every step by a clear margin (4 against 1), so
    // the two paths' rounding cannot part them; the encoder stays random.
    ModelFile file = canary_qwen_test::planted({k_hello, k_world, k_end});
    file.shape.max_positions = 512;
    const Loaded l = file.load("cq_batch_planted.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK) << l.error_text();
    canary_qwen_test::SessionPtr s = canary_qwen_test::session(l.model.get());
    const std::vector<float> a = canary_qwen_test::tone(3000), b = canary_qwen_test::tone(9000),
                             c = canary_qwen_test::tone(5000);
    // The single runs come first and on the same session, so the batch also has to work on a
    // session that has already been used.
    std::vector<Single> singles;
    for (const auto* pcm : {&a, &b, &c}) {
        singles.push_back(single(s.get(), *pcm));
        ASSERT_EQ(singles.back().text, " hello world");
    }
    const Results r = batch(s.get(), {a.data(), b.data(), c.data()}, {3000, 9000, 5000});
    ASSERT_EQ(r.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r[i].status, singles[i].status);
        EXPECT_EQ(r[i].text, singles[i].text);
        ASSERT_EQ(r[i].segments.size(), 1u);
        // The segment ends with its own clip, not with the longest one in the batch. At 16 kHz
        // 3000 samples are 187.5 ms, 9000 are 562.5 and 5000 are 312.5, each cut to whole
        // milliseconds.
        EXPECT_EQ(r[i].segments[0].t1_ms, std::vector<int64_t>({187, 562, 312})[i]);
    }
}

TEST(CanaryQwenBatch, EachUtteranceKeepsItsOwnStatus) {
    ModelFile file = canary_qwen_test::planted({k_hello, k_world, k_end});
    file.shape.max_positions = 400;  // a prompt above 144 positions is too long
    const Loaded l = file.load("cq_batch_status.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    canary_qwen_test::SessionPtr s = canary_qwen_test::session(l.model.get());
    // 200000 samples are 12.5 s at 16 kHz, against a quarter of a second for the good clip.
    const std::vector<float> ok = canary_qwen_test::tone(4000), too_long = canary_qwen_test::tone(200000);
    LogCapture log;
    const Results r =
        batch(s.get(), {ok.data(), nullptr, too_long.data(), ok.data()}, {4000, 0, 200000, 4000});
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].status, TRANSCRIBE_OK);
    EXPECT_EQ(r[0].text, " hello world");
    EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);  // empty input is refused, not a success
    EXPECT_EQ(r[1].has_result, 0);
    EXPECT_EQ(r[2].status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
    EXPECT_TRUE(r[2].segments.empty());
    EXPECT_EQ(r[3].status, TRANSCRIBE_OK);
    EXPECT_EQ(r[3].text, " hello world");
    bool logged = false;
    for (const auto& [level, text] : log.lines()) {
        // rfind with position 0 tests for a prefix, so the figures after the dash stay unchecked.
        // The utterance number is the index in the caller's list, here 2.
        logged = logged || text.rfind("canary_qwen run_batch: utterance 2 input too long \xE2\x80\x94 ", 0) == 0;
    }
    EXPECT_TRUE(logged);
    // The decoded ones share the batch's stage times.
    EXPECT_EQ(r[0].encode_us, r[3].encode_us);
}

TEST(CanaryQwenBatch, AFailingFrontEndOrEncoderGivesItsStatus) {
    // No padding: a clip shorter than one window makes no frame.
    ModelFile file = canary_qwen_test::planted({k_hello, k_end});
    file.keys = [](test_support::GgufWriter& w) { w.set_string("stt.frontend.pad_mode", "none"); };
    const Loaded l = file.load("cq_batch_short.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    canary_qwen_test::SessionPtr s = canary_qwen_test::session(l.model.get());
    const std::vector<float> ok = canary_qwen_test::tone(4000), tiny = canary_qwen_test::tone(100);
    // The single run supplies the expected status, so the test holds both paths to the same answer
    // without naming the code.
    const Single alone = single(s.get(), tiny);
    // The failing clip stands between two good ones, so its failure must neither end the batch nor
    // shift the text of the clip after it.
    const Results r = batch(s.get(), {ok.data(), tiny.data(), ok.data()}, {4000, 100, 4000});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].text, " hello");
    EXPECT_NE(r[1].status, TRANSCRIBE_OK);  // not a silent success
    EXPECT_EQ(r[1].status, alone.status);
    EXPECT_EQ(r[1].has_result, 0);
    EXPECT_EQ(r[2].text, " hello");
}

TEST(CanaryQwenBatch, AllTooLongGivesOne17EachAndNoCache) {
    ModelFile file = canary_qwen_test::planted({k_hello, k_end});
    // By the same sum as in the status test, 300 positions less 256 for the answer leave 44 for
    // the prompt, far too few for 100000 samples (6.25 s).
    file.shape.max_positions = 300;
    const Loaded l = file.load("cq_batch_all_long.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    canary_qwen_test::SessionPtr s = canary_qwen_test::session(l.model.get());
    const std::vector<float> pcm = canary_qwen_test::tone(100000);
    const Results r = batch(s.get(), {pcm.data(), pcm.data()}, {100000, 100000});
    ASSERT_EQ(r.size(), 2u);
    for (const auto& one : r) EXPECT_EQ(one.status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
    // With no utterance left to decode, the batched cache must not have been allocated at all.
    EXPECT_EQ(static_cast<const CanaryQwenSession*>(s.get())->kv_batched.k, nullptr);
}

TEST(CanaryQwenBatch, TruncatedKeepsItsTextBatchedAndNotSerially) {
    ModelFile file = canary_qwen_test::planted({k_hello, k_world});
    // Closes the chain into a loop, hello to world and back to hello, so no end piece ever comes
    // and the run stops at its limit.
    file.successor[piece(file.shape, k_world)] = piece(file.shape, k_hello);
    const Loaded l = file.load("cq_batch_truncated.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = canary_qwen_test::tone(4000);
    std::string expected;
    // 128 rounds of two pieces make 256, the number of pieces an answer may have.
    for (int i = 0; i < 128; ++i) expected += " hello world";
    {
        canary_qwen_test::SessionPtr s = canary_qwen_test::session(l.model.get());
        const Results r = batch(s.get(), {pcm.data(), pcm.data()}, {4000, 4000});
        ASSERT_EQ(r.size(), 2u);
        for (const auto& one : r) {
            EXPECT_EQ(one.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
            EXPECT_EQ(one.text, expected);
        }
        // The session's own flag is set too, beside the status in each result.
        EXPECT_EQ(s->truncated, 1);
    }
    {
        // The variable must be set before the session is made, since the session fixes its flash
        // choice when it is created. With flash off the batch runs serially, and there a truncated
        // utterance reports its status with an empty text.
        ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", "1");
        canary_qwen_test::SessionPtr s = canary_qwen_test::session(l.model.get());
        const Results r = batch(s.get(), {pcm.data(), pcm.data()}, {4000, 4000});
        ASSERT_EQ(r.size(), 2u);
        for (const auto& one : r) {
            EXPECT_EQ(one.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
            EXPECT_EQ(one.text, "");
        }
    }
}

// Shared by all runs that use the callback, so it has to be set back to 0 before each of them.
int g_calls = 0;
// Lets the first poll pass and asks for an abort from the second one on, so the run is stopped
// after it has started.
int abort_on_second(void*) { return ++g_calls >= 2 ? 1 : 0; }

TEST(CanaryQwenBatch, SerialPathRulesAndAbort) {
    const Loaded l = canary_qwen_test::planted({k_hello, k_end}).load("cq_batch_serial.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = canary_qwen_test::tone(4000);
    for (const bool no_flash : {false, true}) {
        SCOPED_TRACE(no_flash ? "flash off" : "one utterance");
        // ScopedEnv always sets some variable, so the case that leaves flash on sets a name with
        // no effect.
        ScopedEnv env(no_flash ? "TRANSCRIBE_NO_FLASH" : "TRANSCRIBE_UNUSED_FLAG", "1");
        canary_qwen_test::SessionPtr s = canary_qwen_test::session(l.model.get());
        // There are two ways into the serial path: a batch of one, or flash turned off with any
        // count. The second case adds a null clip, which must get the same status there as in a
        // real batch.
        const Results r = no_flash ? batch(s.get(), {pcm.data(), nullptr}, {4000, 0}) : batch(s.get(), {pcm.data()}, {4000});
        ASSERT_GE(r.size(), 1u);
        EXPECT_EQ(r[0].text, " hello");
        if (no_flash) {
            ASSERT_EQ(r.size(), 2u);
            EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
        }
    }
    for (const bool serial : {false, true}) {
        SCOPED_TRACE(serial ? "serial" : "batched");
        ScopedEnv env(serial ? "TRANSCRIBE_NO_FLASH" : "TRANSCRIBE_UNUSED_FLAG", "1");
        canary_qwen_test::SessionPtr s = canary_qwen_test::session(l.model.get());
        g_calls = 0;
        s->abort_callback = abort_on_second;
        const Results r = batch(s.get(), {pcm.data(), pcm.data()}, {4000, 4000}, TRANSCRIBE_ERR_ABORTED);
        EXPECT_EQ(s->aborted, 1);
        // How far a path gets before the second poll differs: the first utterance may be finished
        // or nothing may be. Two results would mean that the abort was ignored.
        EXPECT_LE(r.size(), 1u);
    }
}

TEST(CanaryQwenBatch, TheBatchedCacheIsKeptForTheSameShape) {
    const Loaded l = canary_qwen_test::planted({k_hello, k_end}).load("cq_batch_cache.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    canary_qwen_test::SessionPtr s = canary_qwen_test::session(l.model.get());
    const auto& cs = *static_cast<const CanaryQwenSession*>(s.get());
    const std::vector<float> pcm = canary_qwen_test::tone(4000);
    batch(s.get(), {pcm.data(), pcm.data()}, {4000, 4000});
    // The tensor's address stands for the allocation: if it is unchanged after the second batch of
    // the same shape, the cache was reused and not built again.
    const ggml_tensor* first = cs.kv_batched.k;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(cs.kv_batched_n, 2);
    EXPECT_EQ(cs.kv_batched_n_kv, 1024);
    batch(s.get(), {pcm.data(), pcm.data()}, {4000, 4000});
    EXPECT_EQ(cs.kv_batched.k, first);
    // A third utterance changes the shape, so the cache has to be rebuilt. The count is checked
    // and not the address, since a new allocation may land where the old one was; the texts show
    // that the new cache works.
    const Results three = batch(s.get(), {pcm.data(), pcm.data(), pcm.data()}, {4000, 4000, 4000});
    EXPECT_EQ(cs.kv_batched_n, 3);
    ASSERT_EQ(three.size(), 3u);
    for (const auto& one : three) EXPECT_EQ(one.text, " hello");
}

}  // namespace canary_qwen_batch_test
