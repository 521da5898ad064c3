// The moonshine_streaming stream through the C interface: committed rows
// and text against the offline run for several feed sizes, the extension
// record and its interval, frame commitment and trimming, the stable token
// prefix, finalize, reset, and the stop at the learned position table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/debug.h"
#include "engine/blocks/graph_harness.h"
#include "engine/moonshine_streaming/harness.h"
#include "models/moonshine_streaming/moonshine_streaming.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "transcribe.h"

namespace {

namespace ms = transcribe::moonshine_streaming;
using block_test::expect_close;
using ms_test::planted;
using ms_test::Planted;
using ms_test::signal;

// <s> hello world again ! </s>
const std::map<int32_t, int32_t> k_chain = {{1, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 2}};
// Equals the chain above without its start and end tokens, and is what each full decode of the
// planted model should give.
const std::string k_text = "hello world again!";
// Means that no extension record is attached. It has to differ from -1, which the interval test
// passes as a real value.
constexpr int k_no_ext = -100;

ms::MoonshineStreamingSession& ms_of(const ms_test::SessionPtr& s) {
    // An unchecked cast, valid because the sessions in this file come from moonshine_streaming
    // models.
    return *static_cast<ms::MoonshineStreamingSession*>(s.get());
}

transcribe_status begin(transcribe_session* s, int interval_ms = k_no_ext, int agree_window = 0) {
    // Declared outside the if below because sp.ext points at it until transcribe_stream_begin
    // returns.
    transcribe_moonshine_streaming_stream_ext ext;
    transcribe_moonshine_streaming_stream_ext_init(&ext);
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    // Without an interval the record stays unattached, which tests the path with a null ext and
    // not merely a record of defaults.
    if (interval_ms != k_no_ext) {
        ext.partial_interval_ms = interval_ms;
        sp.ext = &ext;
    }
    sp.agree_window = agree_window;
    return transcribe_stream_begin(s, nullptr, &sp);
}

transcribe_stream_update new_update() {
    // Initialized afresh for each call, so that a field left from an earlier feed cannot pass for
    // a new answer.
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    return u;
}

// Feeds pcm in pieces of `chunk` samples, each of which must succeed; `each` runs after every feed.
void feed(transcribe_session* s, const std::vector<float>& pcm, size_t chunk,
          const std::function<void(const transcribe_stream_update&)>& each = {}) {
    for (size_t at = 0; at < pcm.size(); at += chunk) {
        // The last piece is whatever remains: 3200 samples in pieces of 7 end with a single
        // sample.
        const size_t n = std::min(chunk, pcm.size() - at);
        transcribe_stream_update u = new_update();
        // ASSERT leaves only this helper; the calling test goes on after a failed feed.
        ASSERT_EQ(transcribe_stream_feed(s, pcm.data() + at, int(n), &u), 0) << "at " << at;
        if (each) each(u);
    }
}

std::string committed_text(transcribe_session* s) {
    transcribe_stream_text t;
    transcribe_stream_text_init(&t);
    EXPECT_EQ(transcribe_stream_get_text(s, &t), 0);
    // Built from pointer and length, which makes a copy that does not depend on the session's
    // later state.
    return std::string(t.committed, t.committed_len);
}

// Layer l's cross keys or values of the session's cache, frame-major.
std::vector<float> cache_rows(const ms::MoonshineStreamingKvCache& kv, const ggml_tensor* t, int l) {
    const std::vector<float> all = block_test::backend_values(t);
    // Layers lie one after another, each n_cross * d_model values long, so layer 1 starts right
    // after the first n. The copy must be taken while the cache still holds the run in question.
    const size_t n = size_t(kv.n_cross()) * size_t(kv.d_model);
    return {all.begin() + ptrdiff_t(size_t(l) * n), all.begin() + ptrdiff_t(size_t(l + 1) * n)};
}

bool logged(const test_support::LogCapture& log, const std::string& part) {
    for (const auto& [level, line] : log.lines()) {
        if (line.find(part) != std::string::npos) return true;
    }
    return false;
}

// ---- against the offline run ----

TEST(MoonshineStreamingStream, CommittedRowsAndTextEqualTheOfflineRun) {
    // A raw frame of 8 samples makes an encoder frame of 32, so the 3200 samples below give 100
    // frames, well under the 256 positions.
    Planted p = planted(k_chain, 8, 256);  // frames of 32 samples; left reach 16, right reach 3
    transcribe_session* session = p.session.get();
    auto& s = ms_of(p.session);
    const std::vector<float> pcm = signal(32 * 100);
    ASSERT_EQ(transcribe_run(session, pcm.data(), int(pcm.size()), nullptr), 0);
    ASSERT_EQ(session->text, k_text);
    ASSERT_EQ(s.kv.n_cross(), 100);
    const int layers = p.shape.dec_layers;
    // Copied out before the stream begins, because the stream decodes with the same session cache
    // and may overwrite it.
    std::vector<std::vector<float>> keys, values;
    for (int l = 0; l < layers; ++l) {
        keys.push_back(cache_rows(s.kv, s.kv.cross_k, l));
        values.push_back(cache_rows(s.kv, s.kv.cross_v, l));
    }

    // One sample at a time, a size that never lines up with a frame, ten whole frames, and more
    // than the whole audio in one feed.
    for (size_t chunk : {size_t(1), size_t(7), size_t(320), size_t(4000)}) {
        SCOPED_TRACE(chunk);
        test_support::LogCapture log;
        ASSERT_EQ(begin(session), 0);
        ASSERT_EQ(s.left_reach, 16);
        ASSERT_EQ(s.right_reach, 3);
        // With the reaches above this is (16 + 4 + 3 + 1) * 32 = 768 samples. The buffer must stay
        // under it however long the stream runs, since older audio is trimmed once no later frame
        // needs it.
        const size_t bound = size_t(s.left_reach + 4 + s.right_reach + 1) * size_t(s.frame_samples);
        feed(session, pcm, chunk, [&](const transcribe_stream_update& u) {
            EXPECT_LE(s.pcm.size(), bound);
            // Trimming has to remove whole encoder frames, or the frames computed afterwards would
            // be cut at other sample offsets than in the offline run.
            EXPECT_EQ(s.pcm_start % s.frame_samples, 0);
            EXPECT_EQ(u.uncommitted_ms, u.received_ms - u.committed_ms);
        });
        transcribe_stream_update u = new_update();
        ASSERT_EQ(transcribe_stream_finalize(session, &u), 0);
        // The last three frames never received their look-ahead, so finalize has to commit them
        // for the count to reach 100.
        EXPECT_EQ(s.n_committed, 100);
        ASSERT_EQ(s.cross_k_host.size(), size_t(layers));
        for (int l = 0; l < layers; ++l) {
            // The rows are computed from short stretches of audio yet must equal one pass over all
            // of it, hence a tighter tolerance than for the graph tests.
            expect_close(s.cross_k_host[size_t(l)], keys[size_t(l)], 1e-4f, "keys " + std::to_string(l));
            expect_close(s.cross_v_host[size_t(l)], values[size_t(l)], 1e-4f, "values " + std::to_string(l));
        }
        EXPECT_EQ(session->text, k_text);
        EXPECT_EQ(committed_text(session), k_text);
        EXPECT_EQ(u.is_final, 1);
        // Received time adds whole microseconds per feed.
        int64_t received_us = 0;
        for (size_t at = 0; at < pcm.size(); at += chunk) {
            // Each feed rounds down on its own: 7 samples are 437 of 437.5 microseconds, so 457
            // such feeds and one last sample add up to 199771, or 199 ms instead of 200.
            received_us += int64_t(std::min(chunk, pcm.size() - at)) * 1000000 / 16000;
        }
        EXPECT_EQ(u.received_ms, received_us / 1000);
        // After finalize nothing is pending, so committed time takes over the received time with
        // its rounding instead of counting frames.
        EXPECT_EQ(u.committed_ms, received_us / 1000);
        EXPECT_EQ(u.uncommitted_ms, 0);
        EXPECT_FALSE(logged(log, "underruns"));
    }
}

// A random decoder attends to the committed rows: its taps after the final
// decode match the offline run's.
TEST(MoonshineStreamingStream, FinalDecodeDumpsMatchTheOfflineRun) {
    test_support::MoonshineStreamingShape shape;
    // Random weights make the decoder depend on the audio rows, which the planted chain does not
    // show.
    ms_test::Random r = ms_test::random_model(shape, "stream-taps.gguf");
    ms_test::SessionPtr session = ms_test::session_of(r.model.get());
    const std::vector<float> pcm = signal(32 * 40);
    const std::string offline = test_support::temp_path("ms-stream-offline");
    const std::string streamed = test_support::temp_path("ms-stream");
    for (const std::string& dir : {offline, streamed}) {
        // Emptied first, so that both sides of the comparison come from this run.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    {
        test_support::ScopedEnv env("TRANSCRIBE_DUMP_DIR", offline.c_str());
        transcribe::debug::reset_state();
        const transcribe_status st = transcribe_run(session.get(), pcm.data(), int(pcm.size()), nullptr);
        ASSERT_TRUE(st == 0 || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
    }
    // Kept aside because the stream below replaces the text in the same session.
    const std::string text = session->text;
    {
        test_support::ScopedEnv env("TRANSCRIBE_DUMP_DIR", streamed.c_str());
        // Needed after each change of the variable, so that these dumps go to the second directory
        // and do not overwrite the offline ones.
        transcribe::debug::reset_state();
        ASSERT_EQ(begin(session.get()), 0);
        feed(session.get(), pcm, 7);
        ASSERT_EQ(transcribe_stream_finalize(session.get(), nullptr), 0);
    }
    transcribe::debug::reset_state();
    for (const char* name : {"dec.block.0.out", "dec.block.1.out", "dec.out_before_head", "dec.logits"}) {
        expect_close(ms_test::read_dump(streamed, name), ms_test::read_dump(offline, name), 1e-4f, name);
    }
    // Guards against a run that ended at once, where the comparison would say little about
    // decoding.
    ASSERT_FALSE(text.empty());

    // The texts on the planted chain, which wins every step by a clear
    // margin: random weights may meet a near tie that the two runs' rounding
    // breaks apart.
    Planted p = planted(k_chain, 8, 256);
    ASSERT_EQ(transcribe_run(p.session.get(), pcm.data(), int(pcm.size()), nullptr), 0);
    ASSERT_EQ(p.session->text, k_text);
    ASSERT_EQ(begin(p.session.get()), 0);
    feed(p.session.get(), pcm, 7);
    ASSERT_EQ(transcribe_stream_finalize(p.session.get(), nullptr), 0);
    EXPECT_EQ(p.session->text, k_text);
}

// ---- extension record and interval ----

TEST(MoonshineStreamingStream, IntervalFramesFromTheExtension) {
    Planted p = planted(k_chain);  // frames of 320 samples, 20 ms
    struct Case {
        int interval_ms;
        int frames;
    };
    // A frame lasts 20 ms. No record and -1 both give the default of 12 frames; 0 and 1 ms give
    // the minimum of one; 250 ms is 12.5 frames and gives 13.
    for (const Case& c : {Case{k_no_ext, 12}, Case{-1, 12}, Case{0, 1}, Case{1, 1}, Case{250, 13}}) {
        SCOPED_TRACE(c.interval_ms);
        ASSERT_EQ(begin(p.session.get(), c.interval_ms), 0);
        EXPECT_EQ(ms_of(p.session).interval_frames, c.frames);
        // Ends the stream so that the next case can begin one on the same session.
        transcribe_stream_reset(p.session.get());
    }

    transcribe_moonshine_streaming_stream_ext ext;
    transcribe_moonshine_streaming_stream_ext_init(&ext);
    ext.partial_interval_ms = -2;
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    sp.ext = &ext;
    // The same bad interval goes through the validator, the family's own begin and the C
    // interface, since each can be reached separately and must refuse it.
    EXPECT_EQ(ms::stream_validate(p.session.get(), nullptr, &sp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ms::stream_begin(p.session.get(), nullptr, &sp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(begin(p.session.get(), -2), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(MoonshineStreamingStream, ExtensionRecordChecks) {
    Planted p = planted(k_chain);
    transcribe_session* session = p.session.get();
    transcribe_moonshine_streaming_stream_ext short_ext;
    transcribe_moonshine_streaming_stream_ext_init(&short_ext);
    // Declares fewer bytes than the record needs, which has a status of its own, apart from that
    // of a record of the wrong kind.
    short_ext.struct_size = 20;
    transcribe_voxtral_realtime_stream_ext other;
    transcribe_voxtral_realtime_stream_ext_init(&other);
    struct Case {
        const void* ext;
        transcribe_status status;
    };
    // The second record is well formed but belongs to another model family. A null record is no
    // error and means the defaults.
    for (const Case& c : {Case{&short_ext, TRANSCRIBE_ERR_STRUCT_SIZE}, Case{&other, TRANSCRIBE_ERR_INVALID_ARGUMENT},
                          Case{nullptr, TRANSCRIBE_OK}}) {
        transcribe_stream_params sp;
        transcribe_stream_params_init(&sp);
        sp.ext = c.ext;
        EXPECT_EQ(ms::stream_validate(session, nullptr, &sp), c.status);
        EXPECT_EQ(transcribe_stream_begin(session, nullptr, &sp), c.status);
        // Ends the stream that the null case starts; the two refused cases pass through the same
        // call.
        transcribe_stream_reset(session);
    }
    EXPECT_EQ(ms::stream_validate(session, nullptr, nullptr), TRANSCRIBE_OK);
    // The kind is accepted only in the stream slot: the same tag is refused for a run, and another
    // family's tag is refused for a stream.
    const uint32_t msst = TRANSCRIBE_TAG('M', 'S', 'S', 'T');
    EXPECT_TRUE(ms::accepts_ext_kind(p.model.get(), TRANSCRIBE_EXT_SLOT_STREAM, msst));
    EXPECT_FALSE(ms::accepts_ext_kind(p.model.get(), TRANSCRIBE_EXT_SLOT_RUN, msst));
    EXPECT_FALSE(ms::accepts_ext_kind(p.model.get(), TRANSCRIBE_EXT_SLOT_STREAM, TRANSCRIBE_TAG('V', 'R', 'S', 'T')));
}

// ---- commitment ----

TEST(MoonshineStreamingStream, FramesCommitOnlyWithTheirLookAhead) {
    Planted p = planted(k_chain);  // right reach 3, frames of 320 samples
    transcribe_session* session = p.session.get();
    auto& s = ms_of(p.session);
    // Interval 0 decodes after every newly committed frame, so the effect of one frame can be seen
    // at once.
    ASSERT_EQ(begin(session, 0), 0);
    const std::vector<float> pcm = signal(4 * 320);
    transcribe_stream_update u = new_update();
    // One sample short of four frames. Frame 0 needs frames 1 to 3 as look-ahead, so nothing
    // commits, and 1279 samples count as 79 ms received.
    ASSERT_EQ(transcribe_stream_feed(session, pcm.data(), 4 * 320 - 1, &u), 0);
    EXPECT_EQ(s.n_committed, 0);
    EXPECT_EQ(u.committed_ms, 0);
    EXPECT_EQ(u.received_ms, 79);
    EXPECT_EQ(u.uncommitted_ms, 79);
    EXPECT_EQ(session->text, "");
    EXPECT_EQ(u.changed, 0);

    u = new_update();
    // This sample completes frame 3, the last look-ahead of frame 0, so exactly one frame commits
    // and the first decode follows.
    ASSERT_EQ(transcribe_stream_feed(session, pcm.data() + 4 * 320 - 1, 1, &u), 0);
    EXPECT_EQ(s.n_committed, 1);
    EXPECT_EQ(s.n_decoded, 1);
    EXPECT_EQ(u.committed_ms, 20);
    EXPECT_EQ(u.received_ms, 79);  // whole milliseconds per feed: 1 sample adds none
    EXPECT_EQ(session->text, k_text);
    EXPECT_EQ(u.changed, 1);
}

TEST(MoonshineStreamingStream, AbortedFeedKeepsNothing) {
    Planted p = planted(k_chain);
    ASSERT_EQ(begin(p.session.get()), 0);
    // Refuses at the first poll, so the feed is stopped before it has finished any work.
    p.session->abort_callback = [](void*) { return 1; };
    const std::vector<float> pcm = signal(3200);
    EXPECT_EQ(transcribe_stream_feed(p.session.get(), pcm.data(), int(pcm.size()), nullptr), TRANSCRIBE_ERR_ABORTED);
    // The samples of the aborted feed are dropped from the buffer and not kept for a later feed.
    EXPECT_TRUE(ms_of(p.session).pcm.empty());
    EXPECT_EQ(p.session->aborted, 1);
}

// ---- stable prefix ----

TEST(MoonshineStreamingStream, AgreementWindowOneAndThree) {
    struct Case {
        int window;
        std::vector<int32_t> stable;  // after each partial decode
    };
    // With window 1 a decode is stable at once. With window 3 the first two decodes have too
    // little history, and the third is the first that can agree on all four tokens.
    for (const Case& c : {Case{1, {4, 4, 4, 4}}, Case{3, {0, 0, 4, 4}}}) {
        SCOPED_TRACE(c.window);
        Planted p = planted(k_chain);
        transcribe_session* session = p.session.get();
        auto& s = ms_of(p.session);
        ASSERT_EQ(begin(session, 0, c.window), 0);
        // Seven frames with a right reach of 3 commit four, one for each expected entry.
        const std::vector<float> pcm = signal(320 * 7);
        // The first four frames commit frame 0; each further frame one more.
        feed(session, {pcm.begin(), pcm.begin() + 320 * 3}, 320);
        for (size_t i = 0; i < c.stable.size(); ++i) {
            // Exactly one frame per pass, so each pass brings one decode and i + 1 is the decode
            // count.
            feed(session, {pcm.begin() + ptrdiff_t(320 * (3 + i)), pcm.begin() + ptrdiff_t(320 * (4 + i))}, 320);
            EXPECT_EQ(s.n_decoded, int(i) + 1);
            EXPECT_EQ(s.stable_tokens, c.stable[i]) << i;
            EXPECT_EQ(committed_text(session), c.stable[i] == 4 ? k_text : "") << i;
        }
    }
}

TEST(MoonshineStreamingStream, StablePrefixOfTheHistory) {
    // A bare session without a model is enough, as the prefix depends only on the window and the
    // history.
    ms::MoonshineStreamingSession s;
    s.agree_window = 3;
    // The first two calls return 0 for want of history, though their prefixes agree. The third
    // compares [5 7 9], [5 7 8 1] and [5 7 9], which share 5 and 7.
    EXPECT_EQ(ms::stable_token_prefix_from_history(s, {5, 7, 9}), 0);
    EXPECT_EQ(ms::stable_token_prefix_from_history(s, {5, 7, 8, 1}), 0);
    EXPECT_EQ(ms::stable_token_prefix_from_history(s, {5, 7, 9}), 2);
    EXPECT_EQ(s.history.size(), 3u);
    // The oldest leaves: [5 7 8 1], [5 7 9], [5 7 8 1] agree on 2.
    EXPECT_EQ(ms::stable_token_prefix_from_history(s, {5, 7, 8, 1}), 2);
    EXPECT_EQ(s.history.size(), 3u);

    s.history.clear();
    s.agree_window = 0;  // means 3
    EXPECT_EQ(ms::stable_token_prefix_from_history(s, {1}), 0);
    EXPECT_EQ(ms::stable_token_prefix_from_history(s, {1}), 0);
    // The shortest entry limits the result: {1}, {1} and {1, 2} share one token.
    EXPECT_EQ(ms::stable_token_prefix_from_history(s, {1, 2}), 1);

    s.history.clear();
    s.agree_window = 1;
    // A window of 1 has nothing to compare with, so the whole hypothesis counts as stable and no
    // history is stored.
    EXPECT_EQ(ms::stable_token_prefix_from_history(s, {4, 4, 4}), 3);
    EXPECT_TRUE(s.history.empty());

    // The count never shrinks within a stream.
    s.agree_window = 3;
    // Set above anything the three hypotheses can agree on, which is 2, so a plain assignment in
    // update_stable_tokens would show as a drop.
    s.stable_tokens = 4;
    for (const std::vector<int32_t>& h : {std::vector<int32_t>{5, 7, 9}, {5, 7, 8, 1}, {5, 7, 9}}) {
        ms::update_stable_tokens(s, h);
    }
    EXPECT_EQ(s.stable_tokens, 4);
}

// ---- finalize ----

TEST(MoonshineStreamingStream, FinalizeBeforeAFrameIsEmpty) {
    Planted p = planted(k_chain);
    ASSERT_EQ(begin(p.session.get()), 0);
    // Less than one frame of 320 samples, so there is nothing to encode.
    const std::vector<float> pcm = signal(100);
    feed(p.session.get(), pcm, 100);
    transcribe_stream_update u = new_update();
    ASSERT_EQ(transcribe_stream_finalize(p.session.get(), &u), 0);
    EXPECT_EQ(ms_of(p.session).n_committed, 0);
    EXPECT_EQ(p.session->text, "");
    EXPECT_FALSE(p.session->has_result);
    EXPECT_EQ(u.is_final, 1);
    EXPECT_EQ(u.received_ms, 6);
    // Finalize counts the 6 ms as committed although no frame was; time reporting closes even when
    // the text is empty.
    EXPECT_EQ(u.committed_ms, 6);
    EXPECT_EQ(u.uncommitted_ms, 0);

    // A finalized stream needs no reset before the next begin.
    ASSERT_EQ(begin(p.session.get()), 0);
    ASSERT_EQ(transcribe_stream_finalize(p.session.get(), &u), 0);  // nothing fed
    EXPECT_EQ(p.session->text, "");
}

TEST(MoonshineStreamingStream, NoLookAheadNeedsNoFinalDecode) {
    // The right size of 1 in both layers counts the frame itself, so no frame waits for later
    // audio.
    Planted p = planted(k_chain, 80, 128, {16, 1, 2, 1});  // right reach 0
    transcribe_session* session = p.session.get();
    auto& s = ms_of(p.session);
    ASSERT_EQ(begin(session, 0), 0);
    EXPECT_EQ(s.right_reach, 0);
    const std::vector<float> pcm = signal(320 * 10);
    // One feed holds all ten frames, and each can commit in it because no look-ahead is missing.
    feed(session, pcm, pcm.size());
    EXPECT_EQ(s.n_committed, 10);
    EXPECT_EQ(s.n_decoded, 10);
    ASSERT_EQ(session->text, k_text);
    int polls = 0;
    // Installed only after the feed, whose own decode would otherwise be counted. It returns 0 and
    // thus never aborts.
    session->abort_callback = [](void* user) {
        ++*static_cast<int*>(user);
        return 0;
    };
    session->abort_user_data = &polls;
    ASSERT_EQ(transcribe_stream_finalize(session, nullptr), 0);
    // The last decode already covered all ten frames, so finalize must not decode again.
    EXPECT_EQ(polls, 0);  // a decode polls the callback
    EXPECT_EQ(session->text, k_text);
    EXPECT_EQ(committed_text(session), k_text);
}

// ---- reset and a second stream ----

TEST(MoonshineStreamingStream, ResetAndASecondStreamStartClean) {
    Planted p = planted(k_chain);
    transcribe_session* session = p.session.get();
    auto& s = ms_of(p.session);
    const std::vector<float> pcm = signal(320 * 30);
    ASSERT_EQ(begin(session, 0), 0);
    // 1000 is no multiple of 320, so every feed leaves a partial frame to carry over.
    feed(session, pcm, 1000);
    ASSERT_EQ(transcribe_stream_finalize(session, nullptr), 0);
    const std::string first = session->text;
    ASSERT_EQ(first, k_text);
    const ggml_backend_buffer_t cache = s.kv.buf;
    ASSERT_NE(cache, nullptr);

    // A second begin: clean stream state, the same device cache.
    ASSERT_EQ(begin(session, 0), 0);
    EXPECT_TRUE(s.pcm.empty());
    EXPECT_EQ(s.pcm_start, 0);
    EXPECT_EQ(s.n_committed, 0);
    EXPECT_EQ(s.n_decoded, 0);
    EXPECT_TRUE(s.history.empty());
    // The lists keep one entry per decoder layer, and only their contents are cleared; the layer
    // count must still match for the next commit.
    ASSERT_EQ(s.cross_k_host.size(), size_t(p.shape.dec_layers));
    for (const auto& list : s.cross_k_host) EXPECT_TRUE(list.empty());
    // The device buffer is reused, so only its fill count may go back to zero, as the next line
    // checks.
    EXPECT_EQ(s.kv.buf, cache);
    EXPECT_EQ(s.kv.n_past, 0);

    // Halfway, reset; then the same audio again gives the same text.
    feed(session, {pcm.begin(), pcm.begin() + 320 * 15}, 1000);
    EXPECT_GT(s.n_committed, 0);
    transcribe_stream_reset(session);
    EXPECT_EQ(s.n_committed, 0);
    EXPECT_TRUE(s.pcm.empty());
    for (const auto& list : s.cross_v_host) EXPECT_TRUE(list.empty());
    // Reset also takes back the partial text, which the caller could otherwise read as a result of
    // the next stream.
    EXPECT_EQ(session->text, "");
    ASSERT_EQ(begin(session, 0), 0);
    feed(session, pcm, 1000);
    ASSERT_EQ(transcribe_stream_finalize(session, nullptr), 0);
    EXPECT_EQ(session->text, first);
}

// ---- the learned position table ----

TEST(MoonshineStreamingStream, StreamStopsAtTheLastLearnedPosition) {
    // With 100 the limit is met partway through a series of feeds; with 4000 the whole audio comes
    // in one feed that crosses it.
    for (size_t chunk : {size_t(100), size_t(4000)}) {
        SCOPED_TRACE(chunk);
        Planted p = planted(k_chain, 8, 32);  // 32 frames of 32 samples
        transcribe_session* session = p.session.get();
        auto& s = ms_of(p.session);
        test_support::LogCapture log;
        ASSERT_EQ(begin(session), 0);
        // 64 frames, twice what the position table holds.
        const std::vector<float> pcm = signal(32 * 64);
        size_t retained = 0;
        feed(session, pcm, chunk, [&](const transcribe_stream_update&) {
            EXPECT_LE(s.n_committed, 32);
            if (s.position_capped) {
                // The size at the first capped feed is the mark, and later feeds may neither add
                // to the buffer nor shrink it.
                if (retained == 0) retained = s.pcm.size();
                EXPECT_EQ(s.pcm.size(), retained);  // later audio is not kept
            }
        });
        EXPECT_EQ(s.n_committed, 32);
        // The feeds themselves succeed; the flag is how the caller learns that audio was left out.
        EXPECT_EQ(session->truncated, 1);
        transcribe_stream_update u = new_update();
        ASSERT_EQ(transcribe_stream_finalize(session, &u), 0);
        EXPECT_EQ(s.n_committed, 32);
        EXPECT_EQ(session->text, k_text);
        // All 2048 samples count as received, those past the limit included: 2048 / 16 = 128 ms.
        EXPECT_EQ(u.received_ms, 128);
        int warnings = 0;
        for (const auto& [level, line] : log.lines()) {
            if (level == TRANSCRIBE_LOG_WARN && line.find("32 learned positions") != std::string::npos) ++warnings;
            EXPECT_NE(level, TRANSCRIBE_LOG_ERROR) << line;
        }
        // Once per stream, however many feeds arrive after the limit, and as a warning rather than
        // an error.
        EXPECT_EQ(warnings, 1);
    }
}

}  // namespace
