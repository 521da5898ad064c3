// Cache-aware streaming of "chunked_limited" parakeet models through the C
// interface: planted models whose tones read "the cat", the chunk geometry,
// the context menu, and the chunk graph against its equivalents and a plain
// loop reference.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/debug.h"
#include "engine/blocks/reference.h"
#include "models/parakeet/graph.h"
#include "models/parakeet/parakeet.h"
#include "planted.h"
#include "reference_weights.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/sensevoice_planted.h"
#include "transcribe.h"

namespace {

using namespace transcribe::parakeet;
using block_ref::Vec;
using parakeet_test::ModelFree;
using parakeet_test::PlantedHead;
using parakeet_test::SessionPtr;
using test_support::concat;
using test_support::LogCapture;
using test_support::tone;

// These ids are positions in the token list that streaming_model writes, where entry 1 is the word
// "the" and entry 2 the word "cat". One hop of 160 samples is 10 ms at the 16 kHz rate the tests
// count with.
constexpr int k_the = 1;
constexpr int k_cat = 2;
constexpr int k_hop = 160;

// The low tone is louder: without feature normalisation its log energy in
// mel bin 4 must stay above zero after the pre-emphasis has damped it.
std::vector<float> the_cat() { return concat(tone(770.0f, 0.925f, 0.9f), tone(4100.0f, 0.5f)); }

// The defaults give an encoder chunk of right + 1 = 2 frames. Each encoder frame stands for 8 mel
// frames, so a chunk advances by 16 mel frames, or 160 ms of audio.
struct StreamModel {
    int left = 4;
    int right = 1;
    std::vector<int32_t> menu;  // flat (left, right) pairs; empty: none written
    std::string head = "rnnt";
    std::string style = "chunked_limited";
    bool planted_encoder = true;  // else seeded weights that move every stage
    bool use_bias = false;
};

// Seeded weights that move every stage, biases included.
StreamModel random_model(int left, int right) {
    StreamModel m;
    m.left = left;
    m.right = right;
    m.planted_encoder = false;
    m.use_bias = true;
    return m;
}

// The first pair of the menu is also written as the model's own context, so a request for the
// default resolves to it. The list must hold at least one pair, and both values are read before
// the vector is moved away.
StreamModel menu_model(std::vector<int32_t> menu) {
    StreamModel m;
    m.left = menu[0];
    m.right = menu[1];
    m.menu = std::move(menu);
    return m;
}

// Turns the description into a planted model that is not yet written to disk; open() loads it. A
// planted encoder gets fixed tone-to-token rules, while the other kind gets lively weights and no
// rules, because its tests compare numbers and not text.
PlantedHead streaming_model(const StreamModel& m) {
    PlantedHead p(m.head);
    p.shape.style = m.style;
    p.shape.use_bias = m.use_bias;
    p.planted_encoder = m.planted_encoder;
    if (!m.planted_encoder) p.encoder_fill = parakeet_test::lively_weights;
    // The three bytes before a word are the UTF-8 word-start mark. The literals for "cat" and "c"
    // are split because a hex escape swallows every hex digit that follows, and "c" is one; "the"
    // starts with a letter that is not.
    p.shape.tokens = {"<unk>", "\xE2\x96\x81the", "\xE2\x96\x81" "cat", "\xE2\x96\x81" "c", "at", "<en-US>", "d"};
    // One entry for each token above, in the same order; both lists have seven entries and must
    // grow together.
    p.shape.token_types = {2, 1, 1, 1, 1, 1, 3};
    // Tone 1 before any token reads "the"; tone 2 after "the" reads "cat".
    if (m.planted_encoder) p.rules = {{1, -1, k_the, 2}, {2, k_the, k_cat, 2}};
    // The lambda is stored in the returned object and runs after this function has ended, so it
    // holds its own copy of the description instead of a reference to the argument.
    p.extra_keys = [m](test_support::GgufWriter& w) {
        if (m.style != "regular") {
            w.set_i32("stt.parakeet.encoder.att_context_left", m.left);
            w.set_i32("stt.parakeet.encoder.att_context_right", m.right);
        }
        if (m.style == "chunked_limited_with_rc") {
            w.set_i32s("stt.parakeet.encoder.att_chunk_left_choices", {4});
            w.set_i32s("stt.parakeet.encoder.att_chunk_chunk_choices", {1});
            w.set_i32s("stt.parakeet.encoder.att_chunk_right_choices", {1});
        }
        // Without this key the model has only its own left and right context. The list is flat, so
        // its length must stay even.
        if (!m.menu.empty()) w.set_i32s("stt.parakeet.encoder.att_context_size_choices", m.menu);
        w.set_i32("stt.parakeet.encoder.conv_context_left", 2);  // kernel 3, causal
        w.set_i32("stt.parakeet.encoder.conv_context_right", 0);
        // Features of a frame then depend only on its own samples.
        w.set_string("stt.frontend.normalize", "none");
    };
    return p;
}

transcribe_stream_update fresh_update() {
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    return u;
}

// Init has to come first, since it prepares the whole record, and only then is the field set. The
// record reaches begin() as a plain pointer, so callers keep it in a named variable.
transcribe_parakeet_stream_ext pkst(int32_t right) {
    transcribe_parakeet_stream_ext ext;
    transcribe_parakeet_stream_ext_init(&ext);
    ext.att_context_right = right;
    return ext;
}

// The tolerance is absolute near zero and relative for large values: with tol 1e-4, a wanted 0
// allows 0.0001 and a wanted 100 allows about 0.0101. A size mismatch ends only this helper, and
// the calling test goes on.
void expect_near(const Vec& got, const Vec& want, float tol, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], want[i], tol * (1.0f + std::fabs(want[i]))) << what << " at " << i;
    }
}

// Holds one loaded model and one session on it, and wraps the C calls so that a test reads as
// begin, feed, finalize. Tests also look at the session's inner counters through s(), next to what
// the public interface reports.
class ParakeetStream : public ::testing::Test {
protected:
    void open(const StreamModel& m, const std::string& name) {
        PlantedHead p = streaming_model(m);
        // The old session goes before the model it was opened on is replaced. Tests that open
        // several models in a loop depend on this order.
        session.reset();
        model.reset(p.load(name));
        ASSERT_NE(model, nullptr);
        session = new_session();
    }
    SessionPtr new_session() const { return parakeet_test::open_session(model.get()); }
    // The cast is unchecked and holds because the fixture loads nothing but parakeet models.
    static ParakeetSession& of(const SessionPtr& p) { return *static_cast<ParakeetSession*>(p.get()); }
    ParakeetSession& s() const { return of(session); }
    const ParakeetModel& m() const { return *static_cast<const ParakeetModel*>(model.get()); }

    // A null ext leaves the choice of context to the model. The overload without a session
    // argument uses the fixture's own; this one lets a test drive a second session on the same
    // model.
    static transcribe_status begin(const SessionPtr& session, const void* ext = nullptr) {
        transcribe_stream_params sp;
        transcribe_stream_params_init(&sp);
        sp.ext = ext;
        return transcribe_stream_begin(session.get(), nullptr, &sp);
    }
    transcribe_status begin(const void* ext = nullptr) const { return begin(session, ext); }
    transcribe_status feed(const std::vector<float>& pcm, transcribe_stream_update* update = nullptr) const {
        return transcribe_stream_feed(session.get(), pcm.data(), static_cast<int>(pcm.size()), update);
    }
    transcribe_stream_text text() const {
        transcribe_stream_text t;
        transcribe_stream_text_init(&t);
        // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand
        // in a function that returns one.
        EXPECT_EQ(transcribe_stream_get_text(session.get(), &t), 0);
        return t;
    }
    // Feeds `pcm` in pieces of the given sizes, the last one repeated.
    void feed_in_pieces(const std::vector<float>& pcm, const std::vector<size_t>& sizes) const {
        size_t at = 0;
        for (size_t i = 0; at < pcm.size(); ++i) {
            // Sizes {1, 5000} over 12000 samples give pieces of 1, 5000, 5000 and 1999. The list
            // must not be empty, and its last size must be above zero or the loop would not
            // advance.
            const size_t n = std::min(sizes[std::min(i, sizes.size() - 1)], pcm.size() - at);
            const std::vector<float> piece(pcm.begin() + long(at), pcm.begin() + long(at + n));
            ASSERT_EQ(feed(piece), 0);
            at += n;
        }
    }

    // Members are destroyed in reverse order: the session first, then the model it uses, then the
    // log capture, which so outlives both.
    LogCapture log;
    std::unique_ptr<transcribe_model, ModelFree> model;
    SessionPtr session;
};

TEST_F(ParakeetStream, TonesStreamTheCatAndEveryTokenIsCommittedAfterItsChunk) {
    open({}, "stream_the_cat.gguf");
    ASSERT_EQ(begin(), 0);
    const std::vector<float> pcm = the_cat();
    std::string last_text;
    // A feed of 1600 samples is 100 ms, less than the 160 ms a chunk advances, so some feeds
    // complete no chunk. The checks in the loop must hold for those feeds too, with the text and
    // the changed flag standing still.
    for (size_t at = 0; at < pcm.size(); at += 1600) {
        const std::vector<float> piece(pcm.begin() + long(at), pcm.begin() + long(std::min(at + 1600, pcm.size())));
        transcribe_stream_update u = fresh_update();
        ASSERT_EQ(feed(piece, &u), 0);
        EXPECT_EQ(u.uncommitted_ms, u.received_ms - u.committed_ms);
        EXPECT_GE(u.uncommitted_ms, 0);
        const transcribe_stream_text t = text();
        // Committed text equals the full text after every feed and the tentative part is empty: a
        // token that has been decoded is not taken back by a later chunk.
        EXPECT_EQ(std::string(t.committed, t.committed_len), std::string(t.text, t.text_len));
        EXPECT_EQ(t.tentative_len, 0u);
        // The changed flag is compared with the text remembered from the previous feed, which
        // starts out empty, so a feed that adds no token has to report no change.
        EXPECT_EQ(u.changed != 0, std::string(t.text, t.text_len) != last_text);
        last_text.assign(t.text, t.text_len);
    }
    EXPECT_EQ(last_text, "the cat");  // both tokens are out before finalize
    transcribe_stream_update u = fresh_update();
    ASSERT_EQ(transcribe_stream_finalize(session.get(), &u), 0);
    // Finalize also commits the audio that no full chunk covered, so nothing stays uncommitted and
    // the committed time catches up with the received time.
    EXPECT_EQ(u.is_final, 1);
    EXPECT_EQ(u.uncommitted_ms, 0);
    EXPECT_EQ(u.committed_ms, u.received_ms);
    EXPECT_EQ(u.received_ms, static_cast<int64_t>(pcm.size()) * 1000 / 16000);
    const transcribe_stream_text t = text();
    EXPECT_EQ(std::string(t.text, t.text_len), "the cat");
    EXPECT_EQ(std::string(t.committed, t.committed_len), "the cat");
    ASSERT_EQ(transcribe_n_tokens(session.get()), 2);
    transcribe_token tok;
    transcribe_token_init(&tok);
    ASSERT_EQ(transcribe_get_token(session.get(), 1, &tok), 0);
    EXPECT_EQ(tok.id, k_cat);
    // Timestamps are given for tokens only, so the token belongs to no word.
    EXPECT_EQ(tok.word_index, -1);
    EXPECT_EQ(tok.t1_ms - tok.t0_ms, 80);  // one encoder frame
    EXPECT_EQ(transcribe_returned_timestamp_kind(session.get()), TRANSCRIBE_TIMESTAMPS_TOKEN);

    // A second stream on the same session starts from zeroed caches and state.
    ASSERT_EQ(begin(), 0);
    ASSERT_EQ(feed(pcm), 0);
    ASSERT_EQ(transcribe_stream_finalize(session.get(), nullptr), 0);
    EXPECT_STREQ(transcribe_full_text(session.get()), "the cat");
}

// Right context 13 with the three streaming keys at 0: the first chunk is
// 112 mel frames, each later one 112 new frames behind 9 cached ones, and
// 2 frames of the margin the centred window can still change are waited for.
TEST_F(ParakeetStream, ChunksFollowTheWindowGeometry) {
    open(random_model(14, 13), "stream_geometry.gguf");
    ASSERT_EQ(begin(), 0);
    // Right context 13 makes a chunk of 14 encoder frames, and 14 * 8 = 112 mel frames. Later
    // chunks carry 9 cached frames as well, 121 in all, and the 2 encoder frames dropped from them
    // are the ones those cached frames bring back.
    EXPECT_EQ(s().first_chunk_frames, 112);
    EXPECT_EQ(s().chunk_frames, 121);
    EXPECT_EQ(s().first_drop, 0);
    EXPECT_EQ(s().drop, 2);
    transcribe_stream_reset(session.get());

    struct Case {
        const char* name;
        std::vector<int> feeds;  // sample counts
        std::vector<int> chunks;  // chunks emitted so far, after each feed
    };
    // The first chunk waits for its 112 frames and 2 of margin. With n / 160 + 1 frames for n
    // samples, 114 frames need 113 * 160 = 18080 samples, and one sample fewer gives only 113.
    const int first = (114 - 1) * k_hop;  // n / hop + 1 mel frames
    // Feeds and expected chunk counts run in parallel. In the last case 18080 + 224 * 160 = 53920
    // samples make 338 frames, which is three chunks of 112 and the margin of 2, so a single feed
    // has to loop over several chunks.
    const Case cases[] = {
        {"a short feed", {100}, {0}},
        {"one sample short of the first chunk", {first - 1}, {0}},
        {"two feeds covering one chunk", {first - 1, 1}, {0, 1}},
        {"then every 112 frames", {first, 112 * k_hop - 1, 1}, {1, 1, 2}},
        {"one feed covering three", {first + 224 * k_hop}, {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(begin(), 0);
        for (size_t i = 0; i < c.feeds.size(); ++i) {
            transcribe_stream_update u = fresh_update();
            ASSERT_EQ(feed(std::vector<float>(size_t(c.feeds[i]), 0.01f), &u), 0);
            EXPECT_EQ(s().chunk_index, c.chunks[i]);
            EXPECT_EQ(s().mel_frames_consumed, 112 * c.chunks[i]);
            // A chunk commits its 112 new frames at 10 ms each. The 9 cached frames were counted
            // with the chunk before and add nothing.
            EXPECT_EQ(u.committed_ms, 1120 * c.chunks[i]);
            EXPECT_EQ(u.changed, 0);  // the random head emits only blanks
        }
        // 15 encoder frames from the first chunk, 16 - 2 from each later one.
        const int n = c.chunks.back();
        // Three chunks, for example, decode 15 + 14 * 2 = 43 encoder frames.
        EXPECT_EQ(s().frames_decoded, n == 0 ? 0 : 15 + 14 * (n - 1));

        // Finalize emits the frames left over as one shorter chunk; audio
        // shorter than a hop has no frames.
        int total = 0;
        for (int f : c.feeds) total += f;
        // The margin frames are never consumed by a regular chunk, so any audio of at least one
        // hop leaves something for finalize. After 18080 samples 2 of the 114 frames remain; after
        // 18079 samples all 113 do.
        const bool framed = total >= k_hop;
        transcribe_stream_update u = fresh_update();
        ASSERT_EQ(transcribe_stream_finalize(session.get(), &u), 0);
        EXPECT_EQ(s().chunk_index, framed ? n + 1 : n);
        EXPECT_EQ(s().mel_frames_consumed, framed ? total / k_hop + 1 : 0);
        EXPECT_EQ(u.uncommitted_ms, 0);
        transcribe_stream_reset(session.get());
    }
}

// Feeds of one sample each: the audio received is counted from all the
// samples, not rounded feed by feed.
TEST_F(ParakeetStream, ReceivedTimeCountsEverySampleFed) {
    open({}, "stream_received.gguf");
    ASSERT_EQ(begin(), 0);
    const std::vector<float> pcm = the_cat();
    int64_t fed = 0;
    // The first chunk needs 16 + 2 mel frames, or 17 * 160 = 2720 samples, so 3200 samples also
    // cover the moment when the committed time jumps. It reaches 160 ms when 170 ms have been
    // received.
    for (size_t i = 0; i < 3200; ++i) {
        transcribe_stream_update u = fresh_update();
        ASSERT_EQ(feed({pcm[i]}, &u), 0);
        ++fed;
        // One sample is 0.0625 ms. Rounded feed by feed, each would count as 0 and the total would
        // never move; counted together, the 16th sample brings it to 1 ms.
        ASSERT_EQ(u.received_ms, fed * 1000 / 16000) << fed << " samples";
        ASSERT_LE(u.committed_ms, u.received_ms) << fed << " samples";
    }
}

TEST_F(ParakeetStream, TheSampleBufferStaysNearOneChunk) {
    open(random_model(14, 13), "stream_buffer.gguf");
    ASSERT_EQ(begin(), 0);
    // Frames past the consumed ones, the 9 cached in front and the window's half.
    const size_t bound = size_t(s().chunk_frames + 3) * k_hop + 256;
    const std::vector<float> piece(1000, 0.01f);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(feed(piece), 0);
        EXPECT_LE(s().pcm_buffer.size(), bound) << "feed " << i;
    }
    // The bound alone does not show how it was kept; this count shows that samples were really
    // removed from the front.
    EXPECT_GT(s().samples_dropped, 0);
}

TEST_F(ParakeetStream, AbortStopsAFeedBeforeAnythingIsAppended) {
    open({}, "stream_abort.gguf");
    ASSERT_EQ(begin(), 0);
    // The callback is set on the session after begin, so the stream itself starts normally. It
    // asks to stop at every call, and 4000 samples would be enough for a chunk if the feed went
    // on.
    s().abort_callback = [](void*) { return 1; };
    EXPECT_EQ(feed(std::vector<float>(4000, 0.01f)), TRANSCRIBE_ERR_ABORTED);
    // An empty buffer means that the abort was seen before the samples were taken in.
    EXPECT_TRUE(s().pcm_buffer.empty());
    EXPECT_EQ(s().aborted, 1);
    EXPECT_EQ(feed(std::vector<float>(4000, 0.01f)), TRANSCRIBE_ERR_INVALID_ARGUMENT);  // the stream failed
}

TEST_F(ParakeetStream, TheContextMenuPicksPairsByRightContext) {
    // The menu holds the pairs (4, 0), (3, 1), (2, 6) and (4, 13). Each right context occurs once,
    // so it names its pair, while left context 4 occurs twice and could not.
    open(menu_model({4, 0, 3, 1, 2, 6, 4, 13}), "stream_menu.gguf");
    struct Case {
        const char* name;
        int32_t right;
        transcribe_status status;
        int32_t left_out, right_out;
        const char* message;
    };
    const Case cases[] = {
        {"the model's own", -1, TRANSCRIBE_OK, 4, 0, nullptr},
        {"right 6", 6, TRANSCRIBE_OK, 2, 6, nullptr},
        {"right 13", 13, TRANSCRIBE_OK, 4, 13, nullptr},
        {"not on the menu", 7, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0,
         "parakeet: requested att_context_right=7 not in model's training menu; available: 0 1 6 13 "},
        {"below -1", -2, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0,
         "parakeet: att_context_right=-2 is invalid; use -1 for the model default or >=0 to pick an entry from the "
         "model's training menu"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the log keeps a message from an earlier case from satisfying this one.
        log.clear();
        const transcribe_parakeet_stream_ext ext = pkst(c.right);
        ASSERT_EQ(begin(&ext), c.status);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message));
            continue;
        }
        EXPECT_EQ(s().stream_left, c.left_out);
        EXPECT_EQ(s().stream_right, c.right_out);
        // The shift is the number of new mel frames for each chunk, 8 for every encoder frame:
        // right context 6 gives 7 encoder frames and 56 mel frames.
        EXPECT_EQ(s().shift, 8 + 8 * c.right_out);
        transcribe_stream_reset(session.get());
    }

    // Extension records: a short one and the buffered kind are refused.
    transcribe_parakeet_stream_ext short_ext = pkst(6);
    // The right context in the record is on the menu, so only the shortened size can be the reason
    // for the refusal.
    short_ext.struct_size = 20;
    EXPECT_EQ(begin(&short_ext), TRANSCRIBE_ERR_STRUCT_SIZE);
    transcribe_parakeet_buffered_stream_ext buffered;
    transcribe_parakeet_buffered_stream_ext_init(&buffered);
    EXPECT_EQ(begin(&buffered), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // The slot matters as well as the tag: the same tag that the stream slot takes is refused in
    // the run slot.
    EXPECT_FALSE(accepts_ext_kind(model.get(), TRANSCRIBE_EXT_SLOT_STREAM, TRANSCRIBE_TAG('P', 'K', 'B', 'S')));
    EXPECT_TRUE(accepts_ext_kind(model.get(), TRANSCRIBE_EXT_SLOT_STREAM, TRANSCRIBE_TAG('P', 'K', 'S', 'T')));
    EXPECT_FALSE(accepts_ext_kind(model.get(), TRANSCRIBE_EXT_SLOT_RUN, TRANSCRIBE_TAG('P', 'K', 'S', 'T')));
}

// A menu pair with a negative left context would make the mask's count of
// left chunks negative; choosing it is refused.
TEST_F(ParakeetStream, AMenuPairWithANegativeLeftContextIsRefused) {
    // The model's own pair (4, 0) is usable and the bad pair is reached only through right context
    // 6. The model therefore loads, and the refusal belongs to the choice made at begin.
    open(menu_model({4, 0, -1, 6}), "stream_menu_negative.gguf");
    const transcribe_parakeet_stream_ext ext = pkst(6);
    EXPECT_EQ(begin(&ext), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                        "parakeet: att_context_right=6 selects the menu pair (-1, 6) whose left context is negative; "
                        "cache-aware streaming needs a bounded left context"));
    EXPECT_EQ(stream_validate(session.get(), nullptr, nullptr), TRANSCRIBE_OK);  // the model's own pair
}

// The style is checked at begin, but the head only when the first chunk is to be decoded. A tdt or
// ctc model therefore starts a stream and takes audio until a chunk is full.
TEST_F(ParakeetStream, OnlyRnntHeadsOfChunkedLimitedModelsStream) {
    struct Case {
        const char* head;
        const char* style;
        transcribe_status begin_status;
        transcribe_status first_chunk_status;
    };
    const Case cases[] = {
        {"tdt", "chunked_limited", TRANSCRIBE_OK, TRANSCRIBE_ERR_NOT_IMPLEMENTED},
        {"ctc", "chunked_limited", TRANSCRIBE_OK, TRANSCRIBE_ERR_NOT_IMPLEMENTED},
        {"rnnt", "regular", TRANSCRIBE_ERR_NOT_IMPLEMENTED, TRANSCRIBE_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.head << " " << c.style);
        StreamModel sm;
        sm.head = c.head;
        sm.style = c.style;
        open(sm, std::string("stream_") + c.head + "_" + c.style + ".gguf");
        EXPECT_EQ(stream_validate(session.get(), nullptr, nullptr), c.begin_status);
        ASSERT_EQ(begin(), c.begin_status);
        // Where begin itself is refused there is no stream to feed, so the expected chunk status
        // of that case is not read.
        if (c.begin_status != TRANSCRIBE_OK) continue;
        // 100 samples are less than one hop and give no mel frame, so the head is not reached yet.
        EXPECT_EQ(feed(std::vector<float>(100, 0.01f)), TRANSCRIBE_OK);  // no chunk yet
        EXPECT_EQ(feed(the_cat()), c.first_chunk_status);
        // A chunk that fails is not counted as consumed.
        EXPECT_EQ(s().mel_frames_consumed, 0);
        EXPECT_EQ(feed(the_cat()), TRANSCRIBE_ERR_INVALID_ARGUMENT);  // failed until reset
    }
}

// Tokens and their frames do not depend on how the audio is cut into feeds.
TEST_F(ParakeetStream, AnySplitOfTheAudioGivesTheSameTokens) {
    open({}, "stream_splits.gguf");
    // The third tone repeats the first one, but "the" is only read before any token. After "cat"
    // no rule matches and the count stays at two, which holds only if the last token is carried
    // from chunk to chunk.
    const std::vector<float> pcm = concat(the_cat(), tone(770.0f, 0.6f, 0.9f));
    ASSERT_EQ(begin(), 0);
    ASSERT_EQ(feed(pcm), 0);
    ASSERT_EQ(transcribe_stream_finalize(session.get(), nullptr), 0);
    // This is a copy, because the streams below run on the same session and replace its tokens.
    const std::vector<TdtToken> whole = s().tdt_tokens;
    ASSERT_EQ(whole.size(), 2u);
    const std::string text = transcribe_full_text(session.get());

    // The sizes fall on and off the borders that matter: 160 is exactly one hop, 777 is no
    // multiple of it, and 18079 stops one sample short of a chunk, since seven chunks of 16 frames
    // and the margin of 2 need 113 * 160 = 18080.
    const std::vector<std::vector<size_t>> splits = {{1600}, {777}, {1, 5000}, {18079, 1, 30000}, {160}};
    for (const std::vector<size_t>& sizes : splits) {
        SCOPED_TRACE(testing::Message() << "first piece " << sizes[0] << ", then " << sizes.back());
        ASSERT_EQ(begin(), 0);
        feed_in_pieces(pcm, sizes);
        ASSERT_EQ(transcribe_stream_finalize(session.get(), nullptr), 0);
        ASSERT_EQ(s().tdt_tokens.size(), whole.size());
        for (size_t i = 0; i < whole.size(); ++i) {
            EXPECT_EQ(s().tdt_tokens[i].id, whole[i].id);
            EXPECT_EQ(s().tdt_tokens[i].frame, whole[i].frame);
        }
        EXPECT_EQ(transcribe_full_text(session.get()), text);
    }
}

// Each chunk holds the mel frames of the whole utterance at its place: the
// cached frames in front, then the new ones, however the feeds fell and
// however much of the buffer was trimmed.
TEST_F(ParakeetStream, ChunksCarryTheUtterancesMelFrames) {
    open(random_model(4, 1), "stream_mel.gguf");
    std::vector<float> pcm = the_cat();
    const Vec noise = test_support::random_values(pcm.size(), 17, 0.05f);
    // Frames inside a steady tone look almost alike, so a chunk cut at the wrong place could still
    // match. The noise makes each frame different.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] += noise[i];
    std::vector<float> whole;
    int32_t n_mels = 0, n_frames = 0;
    // The features of the whole utterance are computed in one call and stored by mel bin: bin b of
    // frame f is at b * n_frames + f. This is what the chunks are checked against.
    ASSERT_EQ(m().mel->compute(pcm.data(), pcm.size(), whole, n_mels, n_frames, 1), 0);

    const std::string dir = test_support::temp_path("parakeet-stream-mel");
    std::filesystem::create_directories(dir);
    {
        test_support::ScopedEnv env("TRANSCRIBE_DUMP_DIR", dir.c_str());
        // The debug state is reset once the variable is set and again after it has been restored,
        // so that dumping follows the variable.
        transcribe::debug::reset_state();
        ASSERT_EQ(begin(), 0);
        feed_in_pieces(pcm, {777, 1200});
    }
    transcribe::debug::reset_state();
    ASSERT_GT(s().samples_dropped, 0);
    // The stream is not finalized, so every chunk counted here is a full one and its size follows
    // from its index alone.
    const int chunks = s().chunk_index;
    ASSERT_GE(chunks, 5);
    for (int i = 0; i < chunks; ++i) {
        SCOPED_TRACE(testing::Message() << "chunk " << i);
        const int frames = i == 0 ? s().first_chunk_frames : s().chunk_frames;
        // With right context 1 the shift is 16 and a later chunk has 25 frames, 9 of them cached.
        // Chunk 1 starts at 16 - 9 = 7 and chunk 2 at 23, each overlapping the chunk before by 9
        // frames.
        const int first = i == 0 ? 0 : s().first_shift + s().shift * (i - 1) - (s().chunk_frames - s().shift);
        Vec want(size_t(n_mels) * size_t(frames), 0.0f);
        for (int mel = 0; mel < n_mels; ++mel)
            for (int j = 0; j < frames; ++j) {
                // The two arrays have different strides, the chunk's frame count and the
                // utterance's. A place before the first frame keeps its zero.
                if (first + j >= 0) want[size_t(mel * frames + j)] = whole[size_t(mel * n_frames + first + j)];
            }
        expect_near(parakeet_test::read_dump(dir, "stream.chunk." + std::to_string(i) + ".mel_in"), want, 1e-4f,
                    "mel frames");
    }
    std::filesystem::remove_all(dir);
}

// ---- the chunk graph ----

// Random chunks of mel frames: the first one, then `later` regular ones.
std::vector<Vec> random_chunks(const ParakeetSession& s, int num_mels, int later) {
    std::vector<Vec> chunks;
    for (int i = 0; i <= later; ++i) {
        const int frames = i == 0 ? s.first_chunk_frames : s.chunk_frames;
        chunks.push_back(test_support::random_values(size_t(num_mels * frames), uint32_t(90 + i), 1.0f));
    }
    return chunks;
}

// Hands mel frames straight to the encoder step and passes by the sample buffer and the feature
// extraction. The flag must be true for chunk 0 only, as that chunk has no cached frames in front
// and has its own drop and shift.
transcribe_status emit(ParakeetSession& s, const ParakeetModel& m, const Vec& chunk, bool first) {
    return emit_streaming_chunk(s, m, chunk.data(), first ? s.first_chunk_frames : s.chunk_frames,
                                first ? s.first_drop : s.drop, first ? s.first_shift : s.shift);
}


TEST_F(ParakeetStream, KeyValueCachesEqualInputCaches) {
    open(random_model(6, 1), "stream_kv.gguf");
    // Both sessions share the model but have their own caches, so they can take the same chunks
    // side by side. The dumping one keeps the attention inputs, the other the keys and values made
    // from them.
    SessionPtr dumping = new_session();
    ASSERT_EQ(begin(), 0);
    ASSERT_EQ(begin(dumping), 0);
    const std::vector<Vec> chunks = random_chunks(s(), m().hparams.num_mels, 4);
    const std::string dir = test_support::temp_path("parakeet-stream-kv");
    std::filesystem::create_directories(dir);
    for (size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "chunk " << i);
        ASSERT_EQ(emit(s(), m(), chunks[i], i == 0), 0);
        {
            // The variable is set for this one call only, and the debug state is reset on both
            // sides of it. If dumping stayed on, the first session would take the same path on the
            // next chunk and the comparison would show nothing.
            test_support::ScopedEnv env("TRANSCRIBE_DUMP_DIR", dir.c_str());
            transcribe::debug::reset_state();
            transcribe::debug::init();
            ASSERT_EQ(emit(of(dumping), m(), chunks[i], i == 0), 0);
        }
        transcribe::debug::reset_state();
        expect_near(s().enc_out_host, of(dumping).enc_out_host, 1e-4f, "encoder output");
        EXPECT_EQ(s().channel_len, of(dumping).channel_len);
    }
    // The cache fills by 3 frames from the first chunk and 2 from each later one, then stops at
    // the left context: 3, 5, 6, 6, 6.
    EXPECT_EQ(s().channel_len, 6);
    // The file exists only if the second session really dumped its input caches, up to the last of
    // the five chunks.
    EXPECT_TRUE(std::filesystem::exists(dir + "/stream.chunk.4.cache_lc_out_1.f32"));
    std::filesystem::remove_all(dir);
}

// L 70 and right context 6: later chunks have T = 7 frames, P = 83 rows.
TEST_F(ParakeetStream, ThePositionalMemoEqualsTheInGraphProjection) {
    open(random_model(70, 6), "stream_memo.gguf");
    SessionPtr plain = new_session();
    ASSERT_EQ(begin(), 0);
    ASSERT_EQ(begin(plain), 0);
    const std::vector<Vec> chunks = random_chunks(s(), m().hparams.num_mels, 3);
    // P is L + 2T - 1. The first chunk has 56 mel frames and 8 encoder frames, giving 85 rows; the
    // later ones have 7, giving 83. The memo is thus rebuilt once, at chunk 1.
    const int32_t memo_len[] = {70 + 2 * 8 - 1, 83, 83, 83};
    ggml_backend_buffer_t memo_83 = nullptr;
    for (size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "chunk " << i);
        ASSERT_EQ(emit(s(), m(), chunks[i], i == 0), 0);
        // This is repeated before every chunk, because emitting a chunk sets the length again.
        of(plain).pos_proj_len = -1;  // never handed to the graph
        ASSERT_EQ(emit(of(plain), m(), chunks[i], i == 0), 0);
        EXPECT_EQ(s().pos_proj_len, memo_len[i]);
        expect_near(s().enc_out_host, of(plain).enc_out_host, 1e-4f, "encoder output");
        if (i == 1) memo_83 = s().pos_proj_buffer;
        if (i > 1) {
            EXPECT_EQ(s().pos_proj_buffer, memo_83);  // not rebuilt for a chunk of the same length
        }
    }

    // The graph takes the memo instead of a positional input when P matches.
    for (int32_t memo : {83, 85, -1}) {
        // The last field switches off data allocation: the context holds only tensor descriptions,
        // and the graph is inspected here, not run.
        ggml_init_params params = {size_t(16) << 20, nullptr, true};
        ggml_context* ctx = ggml_init(params);
        StreamingEncoderCacheIO io;
        io.channel_in = s().cache_last_channel;
        io.time_in = s().cache_last_time;
        io.pos_proj = s().pos_proj;
        io.pos_proj_len = memo;
        const EncoderBuild g = build_encoder_graph_streaming(ctx, m().weights, m().hparams, s().chunk_frames, s().drop,
                                                             io, transcribe::conformer::kFlashKvAuto, nullptr);
        ASSERT_NE(g.graph, nullptr);
        EXPECT_EQ(g.pos_emb == nullptr, memo == 83) << memo;
        if (g.pos_emb != nullptr) {
            EXPECT_EQ(g.pos_emb->ne[1], 83);
        }
        // The mask covers the 70 cached keys and the 7 new ones.
        EXPECT_EQ(g.chunked_mask->ne[0], 77);
        EXPECT_EQ(io.channel_out.size(), m().weights.blocks.size());  // input-cache mode without k/v lists
        ggml_free(ctx);
    }
}

// The chunk through the plain loop references: causal pre-encoder, the cut,
// and each block over its attention and convolution caches with the mask.
struct ChunkReference {
    const ParakeetModel& model;
    int left, right;

    // Row i stands for the distance L + T - 1 - i between a query and a key. For L = 4 and T = 2
    // the 7 rows run from 5 down to -1: the last query looking at the oldest cached key, and the
    // first query looking at the newest frame.
    Vec positions(int L, int T) const {
        const int d = model.hparams.d_model;
        Vec table(size_t(L + 2 * T - 1) * size_t(d));
        for (int i = 0; i < L + 2 * T - 1; ++i)
            for (int k = 0; k < d / 2; ++k) {
                const double a = double(L + T - 1 - i) * std::exp(-std::log(10000.0) * 2.0 * k / d);
                table[size_t(i) * d + 2 * k] = float(std::sin(a));
                table[size_t(i) * d + 2 * k + 1] = float(std::cos(a));
            }
        return table;
    }

    // The last k1 frames of the cached and new gated inputs of the
    // depthwise convolution, time-major [k1, d] like the cache.
    static Vec conv_cache_after(const parakeet_test::RefBlock& w, const Vec& x, int T, const Vec& cache, int k1) {
        const int d = w.dims.d;
        const Vec y = block_ref::linear(w.pw1_w.v, w.bias(w.pw1_b), x, d, 2 * d, T);
        Vec out(size_t(k1) * size_t(d));
        for (int p = 0; p < k1; ++p) {
            // The joined sequence has k1 + T frames, so its last k1 begin at index T. With k1 = 2
            // and T = 1, index 1 is still an old cached frame and index 2 the new one; a short
            // chunk therefore keeps part of the old cache.
            const int src = T + p;  // index into cache ++ new frames
            for (int c = 0; c < d; ++c) {
                // The first pointwise convolution gives 2d channels, and the second half gates the
                // first through a sigmoid. Cached frames were gated when they were stored and are
                // taken as they are.
                const float gated = src < k1 ? cache[size_t(c) * k1 + src]
                                             : y[size_t(src - k1) * 2 * d + c] *
                                                   block_ref::sigmoid(y[size_t(src - k1) * 2 * d + d + c]);
                out[size_t(c) * k1 + p] = gated;
            }
        }
        return out;
    }

    // Encoder output [d, T] and each block's new attention and convolution caches.
    Vec run(const Vec& mel, int frames, int drop, const std::vector<Vec>& channel, const std::vector<Vec>& time,
            int channel_len, std::vector<Vec>& channel_out, std::vector<Vec>& time_out) const {
        const ParakeetHParams& h = model.hparams;
        const int d = h.d_model, L = h.att_context_left, k1 = h.conv_kernel - 1;
        const parakeet_test::RefPre pre(model.weights.pre_encode);
        const Vec* no_masks[3] = {nullptr, nullptr, nullptr};
        Vec x = block_ref::ref_pre_encode(pre, mel, frames, h.num_mels, h.subsampling_channels, d, true, no_masks);
        // A later chunk of 25 mel frames gives 4 encoder frames, and 2 are left after the drop.
        // The dropped ones lie at the front, where the cached mel frames are.
        const int T = int(x.size()) / d - drop;
        x = block_ref::frames_of(x, d, drop, T);
        const Vec table = positions(L, T);
        block_ref::RefPositions pos;
        pos.table = &table;
        pos.n_pos = L + 2 * T - 1;
        pos.r_max = L + T - 1;
        // The keys begin with the L cached frames, so query q stands at place L + q among them.
        pos.q_offset = L;
        const int chunk = right + 1;
        const int left_context = left;
        // Chunks are counted over cached and new frames together. With L = 4, chunk 2 and
        // channel_len 3, query 0 is in chunk 2 and may look back two chunks, to key 0; key 0 is
        // not filled yet, so it sees keys 1 to 5. Before any audio is cached, channel_len 0 hides
        // keys 0 to 3.
        pos.mask = [L, chunk, left_context, channel_len](int q, int k) {
            const int c = (L + q) / chunk;
            const int start = std::max(0, c - left_context / chunk) * chunk;
            const bool visible = k >= start && k < (c + 1) * chunk && k >= L - channel_len;
            return visible ? 0.0 : -INFINITY;
        };
        channel_out.clear();
        time_out.clear();
        for (size_t b = 0; b < model.weights.blocks.size(); ++b) {
            const parakeet_test::RefBlock w(model.weights.blocks[b], h);
            const Vec x1 = block_ref::ref_ff(w, x, T, false);
            const Vec n = block_ref::layer_norm(x1, w.att_norm_w.v, w.bias(w.att_norm_b), d, T, 1e-5);
            const Vec keys = block_ref::concat_frames(channel[b], n);
            // The attention cache holds normalised inputs, not block outputs. Of the L + T frames
            // the last L are kept, so a chunk shorter than L leaves some older frames in place.
            channel_out.push_back(block_ref::frames_of(keys, d, T, L));
            const Vec x2 = block_ref::add(x1, block_ref::ref_attention(w, n, T, keys, L + T, pos));
            const Vec c = block_ref::layer_norm(x2, w.conv_norm_w.v, w.bias(w.conv_norm_b), d, T, 1e-5);
            // The new convolution cache is made from the same normalised input that the
            // convolution module reads below, and from the old cache, which is left unchanged for
            // that module.
            time_out.push_back(conv_cache_after(w, c, T, time[b], k1));
            block_ref::RefConv conv;
            conv.pad_left = k1;
            conv.pad_right = 0;
            // The cached frames stand where left padding would be, so the depthwise kernel sees
            // the end of the previous chunk. No padding on the right keeps it causal.
            conv.cache = &time[b];
            conv.cache_len = k1;
            const Vec x3 = block_ref::add(x2, block_ref::ref_conv_module(w, c, T, conv));
            const Vec x4 = block_ref::ref_ff(w, x3, T, true);
            x = block_ref::layer_norm(x4, w.out_norm_w.v, w.bias(w.out_norm_b), d, T, 1e-5);
        }
        return x;
    }
};

// Copies the values to the host, so that a list read before a chunk still holds the old state
// after the session has rolled its caches.
std::vector<Vec> read_all(const std::vector<ggml_tensor*>& tensors) {
    std::vector<Vec> out;
    for (const ggml_tensor* t : tensors) out.push_back(parakeet_test::read(t).v);
    return out;
}

TEST_F(ParakeetStream, OneChunkMatchesThePlainReferenceWithItsCaches) {
    open(random_model(4, 1), "stream_reference.gguf");
    ASSERT_EQ(begin(), 0);
    // Without key/value lists the graph keeps the attention inputs, which the reference reads.
    s().cache_last_k.clear();
    s().cache_last_v.clear();
    const ChunkReference reference{m(), s().stream_left, s().stream_right};
    const std::vector<Vec> chunks = random_chunks(s(), m().hparams.num_mels, 3);
    // Chunk 0 sees no cached audio, chunk 1 three frames, then all four.
    for (size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "chunk " << i << ", channel_len " << s().channel_len);
        const bool first = i == 0;
        // The caches and channel_len must be read before emit(), which moves them on to the next
        // chunk; the reference needs the state the graph started from.
        const std::vector<Vec> channel = read_all(s().cache_last_channel), time = read_all(s().cache_last_time);
        const int channel_len = s().channel_len;
        ASSERT_EQ(emit(s(), m(), chunks[i], first), 0);
        // The first chunk adds 3 frames and each later one 2, but the cache is limited to 4: 0, 3,
        // then 3 + 2 cut to 4, then 4.
        const int expected_len[] = {0, 3, 4, 4};
        EXPECT_EQ(channel_len, expected_len[i]);
        std::vector<Vec> channel_out, time_out;
        const Vec want = reference.run(chunks[i], first ? s().first_chunk_frames : s().chunk_frames,
                                       first ? s().first_drop : s().drop, channel, time, channel_len, channel_out,
                                       time_out);
        // ggml's F16 im2col in the pre-encoder rounds the features.
        expect_near(s().enc_out_host, want, 1e-3f, "encoder output");
        const std::vector<Vec> rolled = read_all(s().cache_last_channel);
        const std::vector<Vec> rolled_time = read_all(s().cache_last_time);
        // The caches are compared as well as the output, since a wrong cached frame would
        // otherwise show only in a later chunk, or not at all while the mask hides it.
        for (size_t b = 0; b < rolled.size(); ++b) {
            expect_near(rolled[b], channel_out[b], 1e-3f, "attention cache");
            expect_near(rolled_time[b], time_out[b], 1e-3f, "convolution cache");
        }
    }
}

// Builds the graph directly, without a session, and checks that each unusable argument gives null
// results and a message that names the reason.
TEST(ParakeetStreamGraph, RefusesWhatItCannotBuild) {
    test_support::ParakeetShape shape;
    shape.style = "chunked_limited";
    test_support::GgufWriter w;
    test_support::add_parakeet_keys(w, shape);
    w.set_i32("stt.parakeet.encoder.att_context_left", 4);
    w.set_i32("stt.parakeet.encoder.att_context_right", 1);
    test_support::add_parakeet_tensors(w, shape, 3);
    const std::string path = test_support::temp_path("stream_graph_refusals.gguf");
    ASSERT_TRUE(w.write(path));
    transcribe_model* raw = nullptr;
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &raw), 0);
    // The raw pointer is owned from here on, so the model is freed however the test ends.
    std::unique_ptr<transcribe_model, ModelFree> model(raw);
    const auto& m = *static_cast<const ParakeetModel*>(raw);

    // Data allocation is off, so the cache tensors have shapes but no memory behind them. That is
    // enough here, because no graph is run.
    ggml_init_params cache_params = {size_t(1) << 16, nullptr, true};
    ggml_context* cache_ctx = ggml_init(cache_params);
    StreamingEncoderCacheIO io;
    for (int i = 0; i < shape.n_layers; ++i) {
        // The attention cache holds 4 frames, as many as the left context, and the convolution
        // cache 2, one less than the kernel of 3. The two have their axes the other way round.
        io.channel_in.push_back(ggml_new_tensor_2d(cache_ctx, GGML_TYPE_F32, shape.d_model, 4));
        io.time_in.push_back(ggml_new_tensor_2d(cache_ctx, GGML_TYPE_F32, 2, shape.d_model));
    }
    // Each variant changes one thing in an otherwise valid set, so a refusal can only come from
    // that change. The shortened cache list points at the same tensors as the full one.
    ParakeetHParams factor4 = m.hparams;
    factor4.subsampling_factor = 4;
    ParakeetHParams regular = m.hparams;
    regular.att_context_style = ATT_REGULAR;
    StreamingEncoderCacheIO short_io = io;
    short_io.time_in.pop_back();
    struct Case {
        const char* name;
        const ParakeetHParams* hparams;
        StreamingEncoderCacheIO* io;
        int frames, drop;
        const char* message;
    };
    // 16 mel frames give 16 / 8 + 1 = 3 encoder frames, so the last case would drop them all and
    // leave an empty chunk.
    const Case cases[] = {
        {"no frames", &m.hparams, &io, 0, 0, "parakeet streaming encoder: invalid arg (ctx="},
        {"factor 4", &factor4, &io, 16, 0,
         "parakeet streaming encoder: unsupported subsampling_factor=4 (only 8 implemented)"},
        {"regular style", &regular, &io, 16, 0, "parakeet streaming encoder: requires att_context_style=ChunkedLimited"},
        {"cache lists", &m.hparams, &short_io, 16, 0,
         "parakeet streaming encoder: cache_io.in vectors must be sized to n_layers=2 (got channel=2, time=1)"},
        {"drop as long as the chunk", &m.hparams, &io, 16, 3,
         "parakeet streaming encoder: drop_extra=3 >= T_pre_enc=3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ggml_init_params params = {size_t(4) << 20, nullptr, true};
        ggml_context* ctx = ggml_init(params);
        const EncoderBuild g = build_encoder_graph_streaming(ctx, m.weights, *c.hparams, c.frames, c.drop, *c.io,
                                                             transcribe::conformer::kFlashKvAuto, nullptr);
        EXPECT_EQ(g.graph, nullptr);
        EXPECT_EQ(g.output, nullptr);
        bool found = false;
        // rfind with position 0 tests whether the line starts with the text. The table can then
        // stop before parts that vary, such as the pointer after "ctx=".
        for (const auto& line : log.lines()) found |= line.second.rfind(c.message, 0) == 0;
        EXPECT_TRUE(found) << c.message;
        ggml_free(ctx);
    }
    // The cache tensors live in this context and every case uses them, so it is freed only after
    // the loop.
    ggml_free(cache_ctx);
}

}  // namespace
