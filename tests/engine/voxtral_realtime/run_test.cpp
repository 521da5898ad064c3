// The voxtral_realtime offline run through transcribe_run: the planted
// chain's text and segment, the short-clip and position-cap refusals, the
// decoder cache growth, the draft length and its equivalence with the
// plain loop, abort.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/voxtral_realtime/fixture.h"
#include "support/engine_run.h"

namespace {

using namespace transcribe::voxtral_realtime;
using test_support::LogCapture;
using vxr_test::Loaded;
using vxr_test::ModelFile;

using Outcome = test_support::RunResult;

Outcome run_once(transcribe_session* session, const std::vector<float>& pcm, int32_t draft_tokens = -1) {
    return test_support::run_and_read(session, pcm, vxr_test::run_params(draft_tokens));
}

// Samples for a clip of `tokens` audio tokens (the last one partly filled).
std::vector<float> clip_of_tokens(const test_support::VoxtralRealtimeShape& s, int tokens) {
    return vxr_test::tone((tokens - 1) * s.samples_per_token() + 7);
}

TEST(VoxtralRealtimeRun, TheChainWritesItsTextInOneSegment) {
    // A control piece inside the answer and the end piece are dropped.
    const ModelFile file = vxr_test::planted({vxr_test::k_hello, "[STREAMING_WORD]", vxr_test::k_world, "</s>"});
    const Loaded l = file.load("vxr_chain.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    vxr_test::SessionPtr s = vxr_test::session(l.model.get());
    const std::vector<float> pcm = vxr_test::tone(8000);
    for (int32_t k : {0, 1, 4, 8}) {
        SCOPED_TRACE(k);
        const Outcome o = run_once(s.get(), pcm, k);
        ASSERT_EQ(o.status, TRANSCRIBE_OK);
        EXPECT_EQ(o.text, "hello world");
        ASSERT_EQ(o.n_segments, 1);
        EXPECT_STREQ(o.segment.text, "hello world");
        EXPECT_EQ(o.segment.t0_ms, 0);
        EXPECT_EQ(o.segment.t1_ms, 500);
        EXPECT_EQ(transcribe_returned_timestamp_kind(s.get()), TRANSCRIBE_TIMESTAMPS_NONE);
    }
}

TEST(VoxtralRealtimeRun, AClipShorterThanThePromptIsRefused) {
    // Two mel hops per audio embedding against four frames per embedding:
    // the padded clip yields fewer embeddings than the 33 + delay prompt.
    ModelFile file = vxr_test::planted({vxr_test::k_hello, "</s>"});
    file.shape.audio_length_per_tok = 2;
    const Loaded l = file.load("vxr_short.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    vxr_test::SessionPtr s = vxr_test::session(l.model.get());
    LogCapture log;
    const Outcome o = run_once(s.get(), vxr_test::tone(8000));
    EXPECT_EQ(o.status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(o.n_segments, 0);
    EXPECT_TRUE(vxr_test::logged_part(log, "voxtral_realtime run: prompt 39 >= n_audio"));
}

TEST(VoxtralRealtimeRun, AClipAtThePositionCapIsRefusedBeforeDecoding) {
    ModelFile file = vxr_test::planted({vxr_test::k_hello, "</s>"});
    file.shape.dec_max_positions = 60;
    const Loaded l = file.load("vxr_cap.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    vxr_test::SessionPtr s = vxr_test::session(l.model.get());
    // 32 + 11 + delay 6 tokens of padding around the clip's.
    struct Case {
        int tokens;
        transcribe_status status;
    };
    for (const Case c : {Case{10, TRANSCRIBE_OK}, Case{11, TRANSCRIBE_ERR_INPUT_TOO_LONG}}) {
        SCOPED_TRACE(c.tokens);
        LogCapture log;
        const Outcome o = run_once(s.get(), clip_of_tokens(file.shape, c.tokens));
        EXPECT_EQ(o.status, c.status);
        if (c.status != TRANSCRIBE_OK) {
            EXPECT_TRUE(vxr_test::logged_part(log, "voxtral_realtime run: clip needs 61 positions > model max 60"));
            EXPECT_EQ(o.n_segments, 0);
        }
    }
}

// One encoder position per embedding, two mel hops each: long clips in
// embeddings stay cheap to encode.
ModelFile dense_file(const std::vector<std::string>& answer) {
    ModelFile file = vxr_test::planted(answer);
    file.shape.downsample = 1;
    file.shape.audio_length_per_tok = 2;
    return file;
}

TEST(VoxtralRealtimeRun, TheDecoderCacheGrowsPast2048EmbeddingsAndStays) {
    const ModelFile file = dense_file({vxr_test::k_hello, vxr_test::k_again, "</s>"});
    const Loaded l = file.load("vxr_grow.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    vxr_test::SessionPtr s = vxr_test::session(l.model.get());
    EXPECT_EQ(vxr_test::vx_session(s.get()).kv.n_ctx, 2048);
    // 49 tokens of padding: 2000 clip tokens give 2049 embeddings.
    const Outcome big = run_once(s.get(), clip_of_tokens(file.shape, 2000));
    ASSERT_EQ(big.status, TRANSCRIBE_OK);
    EXPECT_EQ(big.text, "hello again");
    EXPECT_EQ(vxr_test::vx_session(s.get()).kv.n_ctx, 4096);
    const Outcome small = run_once(s.get(), vxr_test::tone(4000));
    ASSERT_EQ(small.status, TRANSCRIBE_OK);
    EXPECT_EQ(small.text, "hello again");
    EXPECT_EQ(vxr_test::vx_session(s.get()).kv.n_ctx, 4096);
}

TEST(VoxtralRealtimeRun, LongDraftsNearTheCacheEndStayInsideIt) {
    // The answer never ends, so the drafts run up to the last embedding:
    // 2045 embeddings with drafts of 8 write rows up to 2052.
    const ModelFile file = dense_file({vxr_test::k_hello, vxr_test::k_world});
    const Loaded l = file.load("vxr_edge.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    vxr_test::SessionPtr s = vxr_test::session(l.model.get());
    const std::vector<float> pcm = clip_of_tokens(file.shape, 2045 - 49);
    const Outcome spec = run_once(s.get(), pcm, 8);
    ASSERT_EQ(spec.status, TRANSCRIBE_OK);
    EXPECT_GE(vxr_test::vx_session(s.get()).kv.n_ctx, 2045 + 8);
    const Outcome plain = run_once(s.get(), pcm, 0);
    ASSERT_EQ(plain.status, TRANSCRIBE_OK);
    EXPECT_EQ(spec.text, plain.text);
    // The first choice at position 39 (after the 39-token prompt), then one
    // per position up to the last embedding: "hello" and 2006 times "world".
    EXPECT_EQ(spec.text.size(), std::string("hello").size() + (2045 - 39) * std::string(" world").size());
}

TEST(VoxtralRealtimeRun, DraftLengthFromTheRunParameters) {
    transcribe_run_params p = vxr_test::run_params();
    struct Case {
        uint64_t size;
        int32_t draft;
        int32_t k;
    };
    const Case cases[] = {{sizeof(p), 0, 0}, {sizeof(p), -1, 1}, {sizeof(p), -5, 1}, {sizeof(p), 1, 1},
                          {sizeof(p), 4, 4}, {sizeof(p), 9, 8},  {56, 0, 1}};
    for (const Case& c : cases) {
        p.struct_size = c.size;
        p.draft_tokens = c.draft;
        EXPECT_EQ(draft_length(&p), c.k) << c.size << " " << c.draft;
    }
    EXPECT_EQ(draft_length(nullptr), 1);
    EXPECT_EQ(kv_positions_for(2045, 8), 4096);
    EXPECT_EQ(kv_positions_for(2040, 8), 2048);
    EXPECT_EQ(kv_positions_for(2048, 0), 4096);
    EXPECT_EQ(kv_positions_for(10, 1), 2048);
}

TEST(VoxtralRealtimeRun, APlantedAnswerGivesOneTextForEveryDraftLength) {
    // An answer that never ends, one word per position: the planted chain
    // wins every step by a clear margin (4 against 1), so drafts of any
    // length and the one-token steps cannot part on rounding.
    ModelFile file = vxr_test::planted({vxr_test::k_hello, vxr_test::k_world});
    file.shape.default_delay = 2;
    const Loaded l = file.load("vxr_drafts.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    vxr_test::SessionPtr s = vxr_test::session(l.model.get());
    const std::vector<float> pcm = vxr_test::tone(12000);
    const Outcome plain = run_once(s.get(), pcm, 0);
    ASSERT_EQ(plain.status, TRANSCRIBE_OK);
    for (int32_t k : {1, 4, 8}) {
        SCOPED_TRACE(k);
        const Outcome o = run_once(s.get(), pcm, k);
        ASSERT_EQ(o.status, TRANSCRIBE_OK);
        EXPECT_EQ(o.text, plain.text);
    }
}

TEST(VoxtralRealtimeRun, AbortStopsTheRun) {
    const ModelFile file = vxr_test::planted({vxr_test::k_hello, "</s>"});
    const Loaded l = file.load("vxr_abort.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    vxr_test::SessionPtr s = vxr_test::session(l.model.get());
    int calls = 0;
    s->abort_callback = [](void* user) { return ++*static_cast<int*>(user) > 1 ? 1 : 0; };
    s->abort_user_data = &calls;
    const Outcome o = run_once(s.get(), vxr_test::tone(8000));
    EXPECT_EQ(o.status, TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(o.n_segments, 0);
    EXPECT_GE(calls, 2);
}

}  // namespace
