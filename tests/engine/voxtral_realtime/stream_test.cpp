// The voxtral_realtime stream through transcribe_stream_begin / _feed /
// _finalize: the extension record's checks, pass scheduling, the same text
// for any feed size and as the offline run, the encoder ring's compaction,
// the prompt threshold, the end id and the position cap, the padded-silence
// text of an empty stream, reset, and the scales computed once per delay.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/debug.h"
#include "engine/blocks/graph_harness.h"
#include "engine/parakeet/reference_weights.h"
#include "engine/voxtral_realtime/fixture.h"
#include "support/scoped_env.h"

namespace {

using namespace transcribe::voxtral_realtime;
using test_support::LogCapture;
using vxr_test::Loaded;
using vxr_test::ModelFile;

// Drives live streams on small test models, many with a planted answer, and checks the text
// together with the session's internal counters. A stream goes through begin, any number of feeds,
// and finalize; the helpers wrap that path, and tests that look between feeds make the calls
// themselves. A feed adds audio, and a pass runs once enough new audio has come in since the last
// one. Text can appear only when the embeddings cover the prompt. One session often serves several
// streams, so what a reset clears and what it keeps matters here.
transcribe_voxtral_realtime_stream_ext ext_of(int32_t delay, int32_t interval_ms) {
    transcribe_voxtral_realtime_stream_ext ext;
    transcribe_voxtral_realtime_stream_ext_init(&ext);
    ext.delay_tokens = delay;
    ext.interval_ms = interval_ms;
    return ext;
}

// A null ext leaves delay and interval to the defaults. The pointer is untyped so that a record of
// another family can be passed too. sp ends with this call, while the record stays the caller's.
transcribe_status begin(transcribe_session* s, const void* ext) {
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    sp.ext = ext;
    return transcribe_stream_begin(s, nullptr, &sp);
}

// The outcome of one stream. status is that of the last call made, so a failed begin or feed shows
// there with text still empty. last is overwritten by each call and holds the finalize update
// after a full stream.
struct Streamed {
    transcribe_status status = TRANSCRIBE_OK;
    std::string text;
    std::vector<std::string> texts;  // after every feed
    transcribe_stream_update last{};
};

// Feeds pcm in pieces of `piece` samples, then finalises.
Streamed stream(transcribe_session* s, const std::vector<float>& pcm, size_t piece, int32_t interval_ms = -1,
                int32_t delay = -1) {
    Streamed out;
    const transcribe_voxtral_realtime_stream_ext ext = ext_of(delay, interval_ms);
    out.status = begin(s, &ext);
    if (out.status != TRANSCRIBE_OK) return out;
    // The last piece takes what is left: 40000 samples in pieces of 5328 make seven full feeds and
    // one of 2704. piece must not be zero, as the offset advances by it. Empty pcm goes straight
    // to finalize.
    for (size_t at = 0; at < pcm.size(); at += piece) {
        const int n = static_cast<int>(std::min(piece, pcm.size() - at));
        transcribe_stream_update_init(&out.last);
        out.status = transcribe_stream_feed(s, pcm.data() + at, n, &out.last);
        if (out.status != TRANSCRIBE_OK) return out;
        out.texts.push_back(transcribe_full_text(s));
    }
    transcribe_stream_update_init(&out.last);
    out.status = transcribe_stream_finalize(s, &out.last);
    out.text = transcribe_full_text(s);
    return out;
}

// The text of a plain run on the same session, as the yardstick for the streamed one. EXPECT is
// used because a failing ASSERT returns no value and does not compile in a function that returns a
// string.
std::string offline(transcribe_session* s, const std::vector<float>& pcm) {
    const transcribe_run_params p = vxr_test::run_params();
    EXPECT_EQ(transcribe_run(s, pcm.data(), static_cast<int>(pcm.size()), &p), TRANSCRIBE_OK);
    return transcribe_full_text(s);
}

TEST(VoxtralRealtimeStream, ExtensionChecks) {
    const Loaded l = ModelFile{}.load("vxr_ext.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    vxr_test::SessionPtr s = vxr_test::session(l.model.get());
    struct Case {
        int32_t delay, interval;
        transcribe_status status;
    };
    // The delays bracket the accepted values: 1 and 15 pass while 0 and 16 fail, and 30 passes
    // while 29 fails. -1 asks for the default in both fields, so -2 is the first negative refused.
    // Interval 0 is a setting of its own, not a default.
    const Case cases[] = {{0, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT},  {16, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT},
                          {29, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT}, {-2, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT},
                          {1, -1, TRANSCRIBE_OK},                    {15, -1, TRANSCRIBE_OK},
                          {30, -1, TRANSCRIBE_OK},                   {-1, -1, TRANSCRIBE_OK},
                          {-1, -2, TRANSCRIBE_ERR_INVALID_ARGUMENT}, {-1, 0, TRANSCRIBE_OK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.delay) + " " + std::to_string(c.interval));
        const transcribe_voxtral_realtime_stream_ext ext = ext_of(c.delay, c.interval);
        EXPECT_EQ(begin(s.get(), &ext), c.status);
        // Refused and accepted begins are both followed by a reset, so no case meets the stream of
        // the one before.
        transcribe_stream_reset(s.get());
    }
    // -1 takes the model's delay and a one-second interval.
    const transcribe_voxtral_realtime_stream_ext defaults = ext_of(-1, -1);
    ASSERT_EQ(begin(s.get(), &defaults), TRANSCRIBE_OK);
    EXPECT_EQ(vxr_test::vx_session(s.get()).delay_tokens, 6);
    EXPECT_EQ(vxr_test::vx_session(s.get()).interval_ms, 1000);
    transcribe_stream_reset(s.get());
    EXPECT_EQ(vxr_test::vx_session(s.get()).delay_tokens, -1);
    ASSERT_EQ(begin(s.get(), nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(vxr_test::vx_session(s.get()).interval_ms, 1000);
    transcribe_stream_reset(s.get());

    transcribe_voxtral_realtime_stream_ext short_ext = ext_of(-1, -1);
    // Both fields hold accepted values, so only the short size can cause the refusal, and it has a
    // status of its own.
    short_ext.struct_size = 16;
    EXPECT_EQ(begin(s.get(), &short_ext), TRANSCRIBE_ERR_STRUCT_SIZE);
    transcribe_stream_reset(s.get());
    transcribe_moonshine_streaming_stream_ext other;
    transcribe_moonshine_streaming_stream_ext_init(&other);
    EXPECT_EQ(begin(s.get(), &other), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // The family's own check, as the core's validation calls it.
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    sp.ext = &other;
    EXPECT_EQ(stream_validate(s.get(), nullptr, &sp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(stream_validate(s.get(), nullptr, nullptr), TRANSCRIBE_OK);
    EXPECT_FALSE(accepts_ext_kind(l.model.get(), TRANSCRIBE_EXT_SLOT_RUN, k_stream_tag));
    EXPECT_TRUE(accepts_ext_kind(l.model.get(), TRANSCRIBE_EXT_SLOT_STREAM, k_stream_tag));
}

TEST(VoxtralRealtimeStream, PassesFollowTheInterval) {
    const Loaded l = vxr_test::planted({vxr_test::k_hello, "</s>"}).load("vxr_interval.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    vxr_test::SessionPtr s = vxr_test::session(l.model.get());
    Session& vs = vxr_test::vx_session(s.get());
    const std::vector<float> piece = vxr_test::tone(1600);  // 100 ms

    // Less than an interval: no pass, the decoder untouched.
    const transcribe_voxtral_realtime_stream_ext slow = ext_of(-1, -1);
    ASSERT_EQ(begin(s.get(), &slow), TRANSCRIBE_OK);
    transcribe_stream_update u;
    // Nine pieces are 14400 samples, short of the 16000 in one second. received_ms counts them at
    // once, although nothing is encoded yet.
    for (int i = 0; i < 9; ++i) {
        transcribe_stream_update_init(&u);
        ASSERT_EQ(transcribe_stream_feed(s.get(), piece.data(), int(piece.size()), &u), TRANSCRIBE_OK);
        EXPECT_EQ(u.changed, 0);
        EXPECT_EQ(u.received_ms, 100 * (i + 1));
    }
    EXPECT_EQ(vs.samples_at_last_pass, 0);
    EXPECT_EQ(vs.mel_consumed, 0);
    EXPECT_FALSE(vs.prefilled);
    // The tenth reaches a second of new audio.
    ASSERT_EQ(transcribe_stream_feed(s.get(), piece.data(), int(piece.size()), &u), TRANSCRIBE_OK);
    EXPECT_GT(vs.mel_consumed, 0);
    EXPECT_EQ(vs.samples_at_last_pass, int64_t(vs.pcm.size()));
    transcribe_stream_reset(s.get());

    // Interval 0: a pass on every feed.
    const transcribe_voxtral_realtime_stream_ext every = ext_of(-1, 0);
    ASSERT_EQ(begin(s.get(), &every), TRANSCRIBE_OK);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(transcribe_stream_feed(s.get(), piece.data(), 160, &u), TRANSCRIBE_OK);
        EXPECT_EQ(vs.samples_at_last_pass, int64_t(vs.pcm.size()));
    }
    transcribe_stream_reset(s.get());
}

TEST(VoxtralRealtimeStream, AnyFeedSizeGivesTheOfflineText) {
    // An answer that never ends, one word per position: the planted chain
    // wins every step by a clear margin (4 against 1), so the streamed and
    // offline passes cannot part on rounding.
    ModelFile file = vxr_test::planted({vxr_test::k_hello, vxr_test::k_world});
    file.shape.default_delay = 2;
    const Loaded l = file.load("vxr_feeds.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    vxr_test::SessionPtr s = vxr_test::session(l.model.get());
    const std::vector<float> pcm = vxr_test::tone(40000);
    const std::string want = offline(s.get(), pcm);
    // Two empty texts would also agree, so the comparisons below need a text that is not empty.
    ASSERT_FALSE(want.empty());
    // The sizes meet the one-second interval differently. At 160 samples the 100th feed reaches
    // it; three feeds of 5328 make 15984, 16 short, so the pass waits for the fourth; 32000
    // exceeds it in one feed. 5328 is also no multiple of the 160-sample hop, so feeds end inside
    // a hop.
    for (size_t piece : {size_t(160), size_t(5328), size_t(32000)}) {
        SCOPED_TRACE(piece);
        const Streamed got = stream(s.get(), pcm, piece);
        ASSERT_EQ(got.status, TRANSCRIBE_OK);
        EXPECT_EQ(got.text, want);
        EXPECT_EQ(got.last.changed, 1);
        EXPECT_EQ(got.last.is_final, 1);
        EXPECT_EQ(got.last.received_ms, 2500);
        EXPECT_EQ(transcribe_n_segments(s.get()), 1);
    }
    // Reset, then the same audio: the same text.
    transcribe_stream_reset(s.get());
    // Interval 0 moves the passes to every feed, so this varies the schedule as well as the state
    // after a reset.
    EXPECT_EQ(stream(s.get(), pcm, 5328, 0).text, want);
}

TEST(VoxtralRealtimeStream, WindowFramesEqualTheWholeBufferFrames) {
    const Loaded l = ModelFile{}.load("vxr_mel.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const Model& m = l.vx();
    const std::vector<float> whole = vxr_test::tone(20000);
    std::vector<float> all, part;
    int32_t bins = 0, n_all = 0, n_part = 0;
    ASSERT_EQ(m.mel->compute(whole.data(), whole.size(), all, bins, n_all, 1), TRANSCRIBE_OK);
    // A window from frame 36 (160-sample hops) to the end.
    const int32_t first = 36;
    ASSERT_EQ(m.mel->compute(whole.data() + first * 160, whole.size() - first * 160, part, bins, n_part, 1),
              TRANSCRIBE_OK);
    // The frames from the fifth on whose whole window lies inside the audio.
    const int32_t q = (int32_t(whole.size()) - 400) / 160;
    for (int32_t f = first + 4; f <= q; ++f) {
        for (int32_t b = 0; b < bins; ++b) {
            ASSERT_NEAR(part[size_t(b) * n_part + size_t(f - first)], all[size_t(b) * n_all + size_t(f)], 1e-5f)
                << f << " " << b;
        }
    }
}

TEST(VoxtralRealtimeStream, ALongStreamCompactsTheRingAndKeepsTheEncoderRows) {
    ModelFile file;
    file.shape.default_delay = 2;
    const Loaded l = file.load("vxr_long.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    vxr_test::SessionPtr s = vxr_test::session(l.model.get());
    Session& vs = vxr_test::vx_session(s.get());
    // 1800 encoder positions in all, past the 1536-slot ring.
    const std::vector<float> pcm = vxr_test::tone(34 * 16000);
    const std::string dir = test_support::temp_path("vxr-long");
    std::filesystem::create_directories(dir);
    std::vector<float> offline_rows, stream_rows;
    {
        test_support::ScopedEnv env("TRANSCRIBE_DUMP_DIR", (dir + "/offline").c_str());
        std::filesystem::create_directories(dir + "/offline");
        // Each run has its own directory, and the dump state is reset after the variable is set,
        // so that the two proj.out dumps stay apart.
        transcribe::debug::reset_state();
        offline(s.get(), pcm);
        offline_rows = parakeet_test::read_dump(dir + "/offline", "proj.out");
    }
    {
        // Dumps keep every embedding held until the final pass.
        test_support::ScopedEnv env("TRANSCRIBE_DUMP_DIR", (dir + "/stream").c_str());
        std::filesystem::create_directories(dir + "/stream");
        transcribe::debug::reset_state();
        const Streamed got = stream(s.get(), pcm, 32000);
        ASSERT_EQ(got.status, TRANSCRIBE_OK);
        stream_rows = parakeet_test::read_dump(dir + "/stream", "proj.out");
    }
    transcribe::debug::reset_state();
    std::filesystem::remove_all(dir);
    EXPECT_GT(vs.enc_positions, 1536);
    // A base above zero shows that positions were dropped from the front. Those dropped and those
    // still held must add up to all positions encoded, or compaction has lost or double-counted
    // some.
    EXPECT_GT(vs.ring_base, 0);
    EXPECT_EQ(vs.ring_base + vs.ring_fill, vs.enc_positions);
    block_test::expect_close(stream_rows, offline_rows, 2e-3f, "proj.out");

    // Without dumps the held PCM and embeddings stay within a pass's reach.
    const Streamed plain = stream(s.get(), pcm, 32000);
    ASSERT_EQ(plain.status, TRANSCRIBE_OK);
    // The clip has 544000 samples and 425 audio tokens, yet fewer than 32000 samples and 64
    // embedding rows may remain. What is held thus must not grow with the length of the stream.
    EXPECT_LT(vs.pcm.size(), size_t(2 * 16000));
    EXPECT_LT(vs.audio_embeds.size(), size_t(64) * size_t(l.vx().hparams.dec_hidden));
}

TEST(VoxtralRealtimeStream, TextWaitsForThePromptAndStopsAtTheEnd) {
    const Loaded l = vxr_test::planted({vxr_test::k_hello, vxr_test::k_world, "</s>"}).load("vxr_prompt.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    vxr_test::SessionPtr s = vxr_test::session(l.model.get());
    Session& vs = vxr_test::vx_session(s.get());
    const transcribe_voxtral_realtime_stream_ext ext = ext_of(-1, 0);
    ASSERT_EQ(begin(s.get(), &ext), TRANSCRIBE_OK);
    const std::vector<float> piece = vxr_test::tone(1280);  // one audio token
    transcribe_stream_update u;
    bool seen = false, ended = false;
    for (int i = 0; i < 40; ++i) {
        transcribe_stream_update_init(&u);
        ASSERT_EQ(transcribe_stream_feed(s.get(), piece.data(), int(piece.size()), &u), TRANSCRIBE_OK);
        const std::string text = transcribe_full_text(s.get());
        // 32 + delay 6 + 1 embeddings before the first choice.
        if (vs.n_audio_tokens < 39) {
            EXPECT_EQ(text, "") << vs.n_audio_tokens;
        }
        // Both flags are gathered before finalize, so they show that the text and the end id come
        // out during the feeds and not just in the final pass.
        if (!text.empty()) seen = true;
        ended = ended || vs.eos_seen;
    }
    EXPECT_TRUE(seen);
    ASSERT_TRUE(ended);
    EXPECT_EQ(std::string(transcribe_full_text(s.get())), "hello world");
    // After the end id later audio is still encoded, but the family's pass
    // reports no change (the core's policy may still commit the text).
    const int32_t tokens_before = vs.n_audio_tokens;
    for (int i = 0; i < 3; ++i) {
        transcribe_stream_update_init(&u);
        ASSERT_EQ(stream_feed(s.get(), piece.data(), int(piece.size()), &u), TRANSCRIBE_OK);
        EXPECT_EQ(u.changed, 0);
    }
    // The count still rises, so the unchanged text above is due to the end id and not to passes
    // that did not run.
    EXPECT_GT(vs.n_audio_tokens, tokens_before);
    transcribe_stream_update_init(&u);
    ASSERT_EQ(transcribe_stream_finalize(s.get(), &u), TRANSCRIBE_OK);
    // Finalize reports a change although the text stays the same, so the flag is no proof of new
    // words.
    EXPECT_EQ(u.changed, 1);
    EXPECT_EQ(std::string(transcribe_full_text(s.get())), "hello world");
}

TEST(VoxtralRealtimeStream, AnEmptyStreamPublishesThePaddedSilenceText) {
    const Loaded l = vxr_test::planted({vxr_test::k_again, "</s>"}).load("vxr_empty.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    vxr_test::SessionPtr s = vxr_test::session(l.model.get());
    ASSERT_EQ(begin(s.get(), nullptr), TRANSCRIBE_OK);
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    // With no audio fed, the decoder has only padding to work on. That must cover the prompt of 32
    // + 6 + 1 = 39 embeddings before a first choice can be made. received_ms leaves the padding
    // out and stays 0.
    ASSERT_EQ(transcribe_stream_finalize(s.get(), &u), TRANSCRIBE_OK);
    EXPECT_EQ(u.changed, 1);
    EXPECT_EQ(u.received_ms, 0);
    EXPECT_EQ(std::string(transcribe_full_text(s.get())), "again");
}

TEST(VoxtralRealtimeStream, ThePositionCapWarnsOnceAndTheStreamGoesOn) {
    // The answer never ends; the decoder stops at 60 positions.
    ModelFile file = vxr_test::planted({vxr_test::k_hello, vxr_test::k_world});
    // An offline run refuses a clip that needs more than 60 positions. A stream cannot know its
    // length in advance, so it stops decoding there and still ends with TRANSCRIBE_OK.
    file.shape.dec_max_positions = 60;
    file.shape.dec_window = 64;
    const Loaded l = file.load("vxr_stream_cap.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    vxr_test::SessionPtr s = vxr_test::session(l.model.get());
    // The capture has to exist before the stream starts, as the warning comes during a pass.
    // Interval 0 gives a pass for each of the six feeds, so the cap can be met more than once, and
    // the count below must still be one.
    LogCapture log;
    const Streamed got = stream(s.get(), vxr_test::tone(3 * 16000), 8000, 0);
    ASSERT_EQ(got.status, TRANSCRIBE_OK);
    int warnings = 0;
    for (const auto& [level, text] : log.lines()) {
        if (text.find("output truncated at the 60-token context cap") != std::string::npos) {
            EXPECT_EQ(level, TRANSCRIBE_LOG_WARN);
            ++warnings;
        }
    }
    EXPECT_EQ(warnings, 1);
    // The prompt takes 39 positions and yields the first word; each further word moves dec_pos by
    // one, so 60 - 39 = 21 words follow.
    EXPECT_EQ(vxr_test::vx_session(s.get()).dec_pos, 60);
    // "hello", then "world" at positions 40 .. 60.
    EXPECT_EQ(got.text.size(), std::string("hello").size() + 21 * std::string(" world").size());
}

TEST(VoxtralRealtimeStream, TwoStreamsWithOneDelayComputeTheScalesOnce) {
    const Loaded l = vxr_test::planted({vxr_test::k_hello, "</s>"}).load("vxr_scales_once.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    vxr_test::SessionPtr s = vxr_test::session(l.model.get());
    Session& vs = vxr_test::vx_session(s.get());
    const std::vector<float> pcm = vxr_test::tone(8000);
    EXPECT_EQ(stream(s.get(), pcm, 4000, -1, 3).text, "hello");
    transcribe_stream_reset(s.get());
    EXPECT_EQ(stream(s.get(), pcm, 4000, -1, 3).text, "hello");
    // The second stream reuses the scales although a reset lies between, because its delay is the
    // same; the change to 30 below forces a new computation.
    EXPECT_EQ(vs.ada_computes, 1);
    transcribe_stream_reset(s.get());
    EXPECT_EQ(stream(s.get(), pcm, 4000, -1, 30).text, "hello");
    EXPECT_EQ(vs.ada_computes, 2);
    // The decoder cache keeps its size across streams.
    EXPECT_EQ(vs.kv.n_ctx, 4096);
}

}  // namespace

namespace {

TEST(VoxtralRealtimeStream, AbortFailsTheFeedAndTheStream) {
    const Loaded l = vxr_test::planted({vxr_test::k_hello, "</s>"}).load("vxr_stream_abort.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    vxr_test::SessionPtr s = vxr_test::session(l.model.get());
    ASSERT_EQ(begin(s.get(), nullptr), TRANSCRIBE_OK);
    // Set only after begin, so the feed is the first call to meet it. The 1600 samples are 100 ms,
    // well under the default one-second interval, so the abort takes effect even when no pass is
    // due.
    s->abort_callback = [](void*) { return 1; };
    const std::vector<float> pcm = vxr_test::tone(1600);
    EXPECT_EQ(transcribe_stream_feed(s.get(), pcm.data(), int(pcm.size()), nullptr), TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(s->aborted, 1);
    // Nothing was appended, and the stream takes no more audio.
    EXPECT_TRUE(vxr_test::vx_session(s.get()).pcm.empty());
    s->abort_callback = nullptr;
    // With the callback gone, what fails this feed is the state the abort left behind. The test
    // leaves open which error is returned.
    EXPECT_NE(transcribe_stream_feed(s.get(), pcm.data(), int(pcm.size()), nullptr), TRANSCRIBE_OK);
}

}  // namespace
