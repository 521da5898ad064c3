// Buffered streaming of "chunked_limited_with_rc" parakeet models through
// the C interface: a planted model whose tones read "the cat", the window
// geometry and its menu, the window schedule, the chunked mask with right
// context, and the failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/debug.h"
#include "models/parakeet/parakeet.h"
#include "planted.h"
#include "reference_weights.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/sensevoice_planted.h"
#include "transcribe.h"

namespace {

using namespace transcribe::parakeet;
using parakeet_test::open_session;
using parakeet_test::PlantedHead;
using test_support::concat;
using test_support::LogCapture;
using test_support::tone;

// Token ids are positions in the token list that open() plants, so reordering that list means
// changing these two constants as well.
constexpr int k_the = 1;
constexpr int k_cat = 2;
constexpr int k_u = 1280;  // samples per encoder frame: 8 x hop 160
constexpr float k_inf = INFINITY;

// The length is cut to whole samples at 16 kHz: 0.3 s gives 4800 zeros.
std::vector<float> silence(float seconds) { return std::vector<float>(size_t(seconds * 16000.0f), 0.0f); }

// "the" at the start, "cat" only in the last 0.26 s: 12 encoder frames,
// one first window of (2 + 4) frames and three chunks of 2 at (4, 2, 4),
// "cat" in the right context of the last one.
std::vector<float> the_late_cat() {
    // The pieces are 6400 + 4800 + 4160 samples, which is 15360 or exactly 12 frames of 1280. The
    // resize pins that length however the pieces round, because the tests rely on the audio ending
    // on a window boundary. "cat" starts at sample 11200, inside frame 8, and four windows decode
    // only frames 0 to 7.
    std::vector<float> pcm = concat(concat(tone(770.0f, 0.4f, 0.9f), silence(0.3f)), tone(4100.0f, 0.26f));
    pcm.resize(12 * k_u, 0.0f);
    return pcm;
}

using Tokens = std::vector<std::pair<int32_t, int64_t>>;  // id, encoder frame

// Times are in milliseconds, and -1 in a field selects the model default. The init call has to
// come first, since it sets up the rest of the record, struct_size included.
transcribe_parakeet_buffered_stream_ext pkbs(int32_t left_ms, int32_t chunk_ms, int32_t right_ms) {
    transcribe_parakeet_buffered_stream_ext ext;
    transcribe_parakeet_buffered_stream_ext_init(&ext);
    ext.left_ms = left_ms;
    ext.chunk_ms = chunk_ms;
    ext.right_ms = right_ms;
    return ext;
}

// Each test calls open() to load its own planted model, then drives one stream through begin(),
// feed() and finalize(). s() and m() expose the internal counters and hyperparameters, which some
// tests change in place and must put back before the next step relies on them.
class ParakeetBuffered : public ::testing::Test {
protected:
    // The ASSERT below returns from the function it stands in, so this helper has to return void.
    // A nonzero num_prompts plants a model that takes a language prompt.
    void open(const std::string& head, const std::string& name, int num_prompts = 0) {
        PlantedHead p(head);
        p.shape.style = "chunked_limited_with_rc";
        p.shape.num_prompts = num_prompts;
        p.planted_encoder = true;
        // The literals are split before "cat" and "c" because a hex escape takes in every hex
        // digit after it: "\x81cat" would read c and a as part of the escape. "the" needs no
        // split, as t is not a hex digit.
        p.shape.tokens = {"<unk>", "\xE2\x96\x81the", "\xE2\x96\x81" "cat", "\xE2\x96\x81" "c", "at", "<en-US>", "d"};
        p.shape.token_types = {2, 1, 1, 1, 1, 1, 3};
        // Tone 1 before any token reads "the"; tone 2 after "the" reads "cat".
        p.rules = {{1, -1, k_the, 2}, {2, k_the, k_cat, 2}};
        // These menus list the context sizes, in encoder frames, that a stream may ask for. A
        // field left at -1 takes the largest entry, so the defaults here are 70, 2 and 4.
        p.extra_keys = [](test_support::GgufWriter& w) {
            w.set_i32s("stt.parakeet.encoder.att_chunk_left_choices", {0, 2, 4, 70});
            w.set_i32s("stt.parakeet.encoder.att_chunk_chunk_choices", {1, 2});
            w.set_i32s("stt.parakeet.encoder.att_chunk_right_choices", {0, 2, 4});
            // Features of a frame then depend only on its own samples.
            w.set_string("stt.frontend.normalize", "none");
        };
        // The old session goes before the model it was opened from, so a second open() never
        // leaves a session pointing at a freed model.
        session.reset();
        model.reset(p.load(name));
        ASSERT_NE(model, nullptr);
        session = open_session(model.get());
    }
    ParakeetSession& s() const { return *static_cast<ParakeetSession*>(session.get()); }
    ParakeetModel& m() const { return *static_cast<ParakeetModel*>(model.get()); }

    // A null ext begins the stream with the model's default geometry. Run parameters are left
    // null, so a test that needs a language has to call transcribe_stream_begin itself.
    transcribe_status begin(const void* ext = nullptr) const {
        transcribe_stream_params sp;
        transcribe_stream_params_init(&sp);
        sp.ext = ext;
        return transcribe_stream_begin(session.get(), nullptr, &sp);
    }
    // The record is a local, valid only while this call runs.
    transcribe_status begin(int32_t left_ms, int32_t chunk_ms, int32_t right_ms) const {
        const transcribe_parakeet_buffered_stream_ext ext = pkbs(left_ms, chunk_ms, right_ms);
        return begin(&ext);
    }
    transcribe_status feed(const std::vector<float>& pcm) const {
        return transcribe_stream_feed(session.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
    }
    transcribe_status finalize() const { return transcribe_stream_finalize(session.get(), nullptr); }
    // Feeds `pcm` in pieces of the given sizes, the last one repeated.
    void feed_in_pieces(const std::vector<float>& pcm, const std::vector<size_t>& sizes) const {
        // With sizes {1, 5000} the pieces are 1, 5000, 5000 and so on, the final one clipped to
        // what remains. The list must not be empty, and its last entry must not be 0, or the loop
        // would stop advancing.
        size_t at = 0;
        for (size_t i = 0; at < pcm.size(); ++i) {
            const size_t n = std::min(sizes[std::min(i, sizes.size() - 1)], pcm.size() - at);
            ASSERT_EQ(feed(std::vector<float>(pcm.begin() + long(at), pcm.begin() + long(at + n))), 0);
            at += n;
        }
    }
    // Keeps just the id and frame of each token, which is what a stream and an offline run are
    // compared on.
    static Tokens tokens_of(const ParakeetSession& session) {
        Tokens out;
        for (const TdtToken& t : session.tdt_tokens) out.emplace_back(t.id, t.frame);
        return out;
    }
    Tokens tokens() const { return tokens_of(s()); }
    // Encoder frames of an offline run over `pcm` on a second session.
    int offline_frames(const std::vector<float>& pcm, std::string* text = nullptr, Tokens* tokens = nullptr) const {
        // A separate session on the same model leaves the fixture's stream and its counters
        // untouched, so this may be called while a stream is open.
        const parakeet_test::SessionPtr offline = open_session(model.get());
        transcribe_session* raw = offline.get();
        EXPECT_EQ(transcribe_run(raw, pcm.data(), int(pcm.size()), nullptr), 0);
        const auto& o = *static_cast<ParakeetSession*>(raw);
        if (text != nullptr) *text = transcribe_full_text(raw);
        if (tokens != nullptr) *tokens = tokens_of(o);
        // The encoder output is stored flat with d_model floats per frame, so the division gives
        // the frame count.
        return int(o.enc_out_host.size()) / m().hparams.d_model;
    }

    // Members are destroyed in reverse order: the session first, then its model, and the log
    // capture last, so it still covers their teardown.
    LogCapture log;
    parakeet_test::ModelPtr model;
    parakeet_test::SessionPtr session;
};

// The audio is 14800 + 8000 = 22800 samples. The first window needs 6 frames (7680 samples) and
// each later one 2 more (2560), so the feeds complete six windows ending at sample 20480. The
// remaining 2320 samples and the undecoded right context are left to finalize.
TEST_F(ParakeetBuffered, TonesStreamTheCatLikeTheOfflineRun) {
    open("rnnt", "buffered_the_cat.gguf");
    const std::vector<float> pcm = concat(tone(770.0f, 0.925f, 0.9f), tone(4100.0f, 0.5f));
    std::string offline_text;
    Tokens offline_tokens;
    offline_frames(pcm, &offline_text, &offline_tokens);
    EXPECT_EQ(offline_text, "the cat");

    ASSERT_EQ(begin(320, 160, 320), 0);
    EXPECT_TRUE(s().buffered);
    std::string last;
    int commits = 0;
    // Pieces of 1600 samples line up with neither the 1280-sample frame nor the 2560-sample chunk,
    // so window ends fall inside feeds.
    for (size_t at = 0; at < pcm.size(); at += 1600) {
        const std::vector<float> piece(pcm.begin() + long(at), pcm.begin() + long(std::min(at + 1600, pcm.size())));
        transcribe_stream_update u;
        transcribe_stream_update_init(&u);
        ASSERT_EQ(transcribe_stream_feed(session.get(), piece.data(), int(piece.size()), &u), 0);
        EXPECT_EQ(u.uncommitted_ms, u.received_ms - u.committed_ms);
        // A window that added tokens commits the audio up to its end.
        if (u.changed != 0) {
            // A window end at sample 7680 is reported as 480 ms. The expected value is computed
            // from the sample counter, with the same truncation.
            EXPECT_EQ(u.committed_ms, s().buf_consumed * 1000 / 16000);
            ++commits;
        }
        transcribe_stream_text t;
        transcribe_stream_text_init(&t);
        ASSERT_EQ(transcribe_stream_get_text(session.get(), &t), 0);
        EXPECT_EQ(t.tentative_len, 0u);  // every decoded token is committed
        last.assign(t.text, t.text_len);
    }
    EXPECT_EQ(last, "the");  // "cat" starts in the last window's right context
    EXPECT_EQ(commits, 1);
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    ASSERT_EQ(transcribe_stream_finalize(session.get(), &u), 0);
    EXPECT_EQ(u.uncommitted_ms, 0);
    // After finalize the commit point is the end of the audio, not a window end: 22800 samples are
    // 1425 ms.
    EXPECT_EQ(u.committed_ms, int64_t(pcm.size()) * 1000 / 16000);
    EXPECT_STREQ(transcribe_full_text(session.get()), "the cat");
    EXPECT_EQ(tokens(), offline_tokens);  // the same tokens on the same frames
    ASSERT_EQ(transcribe_n_tokens(session.get()), 2);
    transcribe_token tok;
    transcribe_token_init(&tok);
    ASSERT_EQ(transcribe_get_token(session.get(), 1, &tok), 0);
    EXPECT_EQ(tok.id, k_cat);
    // One encoder frame is 1280 samples at 16 kHz, or 80 ms, so a token's start time is its frame
    // index times 80.
    EXPECT_EQ(tok.t0_ms, offline_tokens[1].second * 80);
}

// A stream that ends on a window boundary still has its last window's right
// context undecoded: finalize encodes it as a last window of no new samples.
TEST_F(ParakeetBuffered, AStreamOfWholeChunksEndsWithItsLastWord) {
    open("rnnt", "buffered_late_cat.gguf");
    const std::vector<float> pcm = the_late_cat();
    std::string offline_text;
    const int frames = offline_frames(pcm, &offline_text);
    EXPECT_EQ(offline_text, "the cat");

    ASSERT_EQ(begin(320, 160, 320), 0);
    ASSERT_EQ(feed(pcm), 0);
    // Windows end at samples 7680, 10240, 12800 and 15360, the last being the end of the audio.
    // The carry is the 4 frames of right context, encoded but not yet decoded, that hold "cat".
    EXPECT_EQ(s().buf_chunk_index, 4);
    EXPECT_EQ(s().buf_consumed, int64_t(pcm.size()));
    EXPECT_EQ(s().buf_carry, 4 * k_u);
    EXPECT_STREQ(transcribe_full_text(session.get()), "the");
    ASSERT_EQ(finalize(), 0);
    // The closing window raises the index but not buf_consumed, since it takes in no new samples.
    // The four earlier windows decoded 8 frames and this one decodes all the rest.
    EXPECT_EQ(s().buf_chunk_index, 5);
    EXPECT_EQ(s().buf_consumed, int64_t(pcm.size()));
    EXPECT_STREQ(transcribe_full_text(session.get()), "the cat");
    EXPECT_EQ(s().frames_decoded, frames);  // 12 frames and the centred window's last
}

// Windows are cut by sample positions, not by feeds.
TEST_F(ParakeetBuffered, AnySplitOfTheAudioGivesTheSameTokens) {
    open("rnnt", "buffered_splits.gguf");
    // The added silence is shorter than one frame, so here the stream ends off a window boundary
    // and finalize has leftover samples to handle.
    std::vector<float> pcm = concat(the_late_cat(), silence(0.03f));
    ASSERT_EQ(begin(320, 160, 320), 0);
    ASSERT_EQ(feed(pcm), 0);
    ASSERT_EQ(finalize(), 0);
    const auto whole = tokens();
    ASSERT_EQ(whole.size(), 2u);
    // The fourth split stops one sample short of the first window, completes it with a single
    // sample, then feeds exactly one chunk at a time. With {1, 5000}, the feed that reaches sample
    // 15001 completes two windows at once, at 10240 and 12800.
    const std::vector<std::vector<size_t>> splits = {{1600}, {777}, {1, 5000}, {6 * k_u - 1, 1, 2 * k_u}, {160}};
    for (const std::vector<size_t>& sizes : splits) {
        SCOPED_TRACE(testing::Message() << "first piece " << sizes[0] << ", then " << sizes.back());
        ASSERT_EQ(begin(320, 160, 320), 0);
        feed_in_pieces(pcm, sizes);
        ASSERT_EQ(finalize(), 0);
        EXPECT_EQ(tokens(), whole);
        EXPECT_STREQ(transcribe_full_text(session.get()), "the cat");
    }
}

// Many feeds of an odd number of samples: the audio received is counted
// from all the samples, so a window's commit point never passes it.
TEST_F(ParakeetBuffered, ReceivedTimeCountsEverySampleFed) {
    open("rnnt", "buffered_received.gguf");
    const std::vector<float> pcm = concat(tone(770.0f, 0.4f, 0.9f), silence(0.1f));
    // With one-frame chunks and no context, a window completes every 1280 samples, so commits come
    // as early as they can.
    ASSERT_EQ(begin(0, 80, 0), 0);
    int64_t fed = 0;
    for (float x : pcm) {
        transcribe_stream_update u;
        transcribe_stream_update_init(&u);
        ASSERT_EQ(transcribe_stream_feed(session.get(), &x, 1, &u), 0);
        ++fed;
        // Sixteen samples make one millisecond, so a total built from per-feed milliseconds would
        // add 0 for each one-sample feed and stay at 0. Dividing the running sample count gives 80
        // ms at sample 1280.
        ASSERT_EQ(u.received_ms, fed * 1000 / 16000) << fed << " samples";
        ASSERT_LE(u.committed_ms, u.received_ms) << fed << " samples";
        ASSERT_GE(u.uncommitted_ms, 0) << fed << " samples";
    }
    // At least one token must have been decoded, or the commit checks above would have compared
    // nothing but zeros.
    EXPECT_FALSE(tokens().empty());
}

TEST_F(ParakeetBuffered, GeometryComesFromTheRecordAndTheMenu) {
    open("rnnt", "buffered_geometry.gguf");
    // Builds the message for times that are not whole frames. It quotes the request as given, in
    // milliseconds, -1 included.
    auto ms_text = [](int l, int c, int r) {
        return "parakeet buffered: requested (L, C, R)_ms = (" + std::to_string(l) + ", " + std::to_string(c) + ", " +
               std::to_string(r) +
               ") is invalid. Use -1 on any field to select the model default; otherwise the value must be 0 or a "
               "positive exact multiple of the 80 ms encoder frame.";
    };
    // The menu error counts in frames instead, after the defaults have been filled in: a request
    // of (240, -1, -1) ms is reported as (3, 2, 4).
    const std::string allowed = " encoder frames not in model menu. Allowed L=0,2,4,70, C=1,2, R=0,2,4,";
    struct Case {
        const char* name;
        std::vector<int32_t> chunk_menu;  // empty: the file's
        int32_t left_ms, chunk_ms, right_ms;
        transcribe_status status;
        int32_t left, chunk, right;
        std::string message;  // empty: nothing logged
    };
    // Two checks are told apart. 120 ms is 1.5 frames and fails on the millisecond rule, as does
    // -80, since -1 is the only negative value accepted. 240 ms is 3 whole frames and fails on the
    // menu. A chunk of 0 is refused even when the menu lists it, as such a stream could never
    // advance.
    const Case cases[] = {
        {"model defaults", {}, -1, -1, -1, TRANSCRIBE_OK, 70, 2, 4, ""},
        {"one field given", {}, -1, 80, -1, TRANSCRIBE_OK, 70, 1, 4, ""},
        {"a whole triple", {}, 320, 80, 0, TRANSCRIBE_OK, 4, 1, 0, ""},
        {"chunk of 1.5 frames", {}, -1, 120, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0, 0, ms_text(-1, 120, -1)},
        {"negative left", {}, -80, -1, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0, 0, ms_text(-80, -1, -1)},
        {"chunk 0 on the menu", {0, 1, 2}, 0, 0, 0, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0, 0, ""},
        {"chunk 0 off the menu", {}, 0, 0, 0, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0, 0,
         "parakeet buffered: requested (L, C, R) = (0, 0, 0)" + allowed},
        {"left 3 off the menu", {}, 240, -1, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0, 0,
         "parakeet buffered: requested (L, C, R) = (3, 2, 4)" + allowed},
    };
    const std::vector<int32_t> file_menu = m().hparams.att_chunk_chunk_choices;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // The menu is swapped on the loaded model before begin, which picks the geometry. A case
        // without its own menu puts the file's back, so an earlier case's menu does not carry
        // over.
        m().hparams.att_chunk_chunk_choices = c.chunk_menu.empty() ? file_menu : c.chunk_menu;
        ASSERT_EQ(begin(c.left_ms, c.chunk_ms, c.right_ms), c.status);
        if (c.status != TRANSCRIBE_OK) {
            if (c.message.empty()) {
                EXPECT_TRUE(log.empty());
            } else {
                EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << c.message;
            }
            // A refused begin is followed by a reset too, so the next case starts from an idle
            // session.
            transcribe_stream_reset(session.get());
            continue;
        }
        EXPECT_EQ(s().buf_left_frames, c.left);
        EXPECT_EQ(s().buf_chunk_frames, c.chunk);
        EXPECT_EQ(s().buf_right_frames, c.right);
        EXPECT_EQ(s().buf_left_samples, c.left * k_u);
        EXPECT_EQ(s().buf_chunk_samples, c.chunk * k_u);
        EXPECT_EQ(s().buf_right_samples, c.right * k_u);
        transcribe_stream_reset(session.get());
    }
    m().hparams.att_chunk_chunk_choices = file_menu;

    // A left menu whose window overflows the 32-bit sample counts.
    const std::vector<int32_t> left_menu = m().hparams.att_chunk_left_choices;
    // The largest left entry becomes the default: 2000000 frames of 1280 samples are 2560000000
    // samples, above the 32-bit limit of 2147483647.
    m().hparams.att_chunk_left_choices = {0, 2000000};
    log.clear();
    EXPECT_EQ(begin(), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                        "parakeet buffered: window of (2000000, 2, 4) frames of 1280 samples is too long"));
    transcribe_stream_reset(session.get());
    m().hparams.att_chunk_left_choices = left_menu;

    // No record: the menu maxima.
    ASSERT_EQ(begin(), 0);
    EXPECT_EQ(s().buf_left_frames, 70);
    EXPECT_EQ(s().buf_right_frames, 4);
    transcribe_stream_reset(session.get());

    // Records: a short one, and the cache-aware kind.
    transcribe_parakeet_buffered_stream_ext short_ext = pkbs(-1, -1, -1);
    // Every field of this record is -1 and therefore valid, which leaves the size as the sole
    // reason for refusal.
    short_ext.struct_size = 24;
    EXPECT_EQ(begin(&short_ext), TRANSCRIBE_ERR_STRUCT_SIZE);
    transcribe_parakeet_stream_ext cache_aware;
    transcribe_parakeet_stream_ext_init(&cache_aware);
    EXPECT_EQ(begin(&cache_aware), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(accepts_ext_kind(model.get(), TRANSCRIBE_EXT_SLOT_STREAM, TRANSCRIBE_TAG('P', 'K', 'B', 'S')));
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    const transcribe_parakeet_buffered_stream_ext bad = pkbs(-1, 120, -1);
    sp.ext = &bad;
    // The 1.5-frame chunk is also refused by validation alone, with no stream begun.
    EXPECT_EQ(stream_validate(session.get(), nullptr, &sp), TRANSCRIBE_ERR_INVALID_ARGUMENT);

    // A new stream starts every counter over.
    ASSERT_EQ(begin(320, 160, 320), 0);
    ASSERT_EQ(feed(the_late_cat()), 0);
    ASSERT_EQ(finalize(), 0);
    ASSERT_GT(s().frames_decoded, 0);
    transcribe_stream_reset(session.get());
    // The new stream has a different geometry from the finished one, so no counter can match by
    // coincidence of equal windows.
    ASSERT_EQ(begin(0, 80, 0), 0);
    EXPECT_EQ(s().buf_chunk_index, 0);
    EXPECT_EQ(s().buf_consumed, 0);
    EXPECT_EQ(s().buf_left_have, 0);
    EXPECT_EQ(s().buf_chunk_have, 0);
    EXPECT_EQ(s().buf_carry, 0);
    EXPECT_FALSE(s().buf_started);
    EXPECT_EQ(s().frames_decoded, 0);
    // -1 stands for no token yet. The planted rule for "the" requires it, so a value left from the
    // previous stream would keep "the" from being decoded.
    EXPECT_EQ(s().last_token, -1);
    EXPECT_TRUE(s().tdt_tokens.empty());
    EXPECT_TRUE(s().pcm_buffer.empty());
}

// Feeds exact sample counts and checks the counters right before and right after each window
// boundary, then compares the total of decoded frames with an offline run.
TEST_F(ParakeetBuffered, WindowsFollowTheSchedule) {
    open("rnnt", "buffered_schedule.gguf");
    // samples is what this step adds, while the other fields are the state expected after it.
    struct Step {
        int samples;
        int windows;  // emitted so far
        int64_t left_have;
        int64_t frames_decoded;
    };
    struct Case {
        const char* name;
        int32_t left_ms, chunk_ms, right_ms;
        std::vector<Step> steps;
    };
    // In the second case 6400 samples give no window, 7680 give the first, 10239 still one and
    // 10240 the second. At 15360 there are four windows: three chunks came before the last, 7680
    // samples, but the left context is capped at 4 frames, 5120. In the first case the cap is
    // reached likewise, with 75 windows and 70 frames of left context.
    const Case cases[] = {
        {"(70, 1, 0): a window every 80 ms decoding one frame",
         5600, 80, 0,
         {{k_u - 1, 0, 0, 0}, {1, 1, 0, 1}, {k_u, 2, k_u, 2}, {3 * k_u + 5, 5, 4 * k_u, 5}, {70 * k_u, 75, 70 * k_u, 75}}},
        {"(4, 2, 4): chunk and right context first, then a chunk each",
         320, 160, 320,
         {{5 * k_u, 0, 0, 0}, {k_u, 1, 0, 2}, {2 * k_u - 1, 1, 0, 2}, {1, 2, 2 * k_u, 4}, {4 * k_u, 4, 4 * k_u, 8}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(begin(c.left_ms, c.chunk_ms, c.right_ms), 0);
        for (const Step& step : c.steps) {
            SCOPED_TRACE(testing::Message() << "after " << step.samples << " more samples");
            ASSERT_EQ(feed(std::vector<float>(size_t(step.samples), 0.01f)), 0);
            EXPECT_EQ(s().buf_chunk_index, step.windows);
            EXPECT_EQ(s().buf_left_have, step.left_have);
            EXPECT_EQ(s().frames_decoded, step.frames_decoded);
            const int64_t first = s().buf_chunk_samples + s().buf_right_samples;
            // The first window takes a chunk plus the right context, and each later one a chunk:
            // four windows of (4, 2, 4) consume 7680 + 3 * 2560 = 15360 samples.
            EXPECT_EQ(s().buf_consumed, step.windows == 0 ? 0 : first + (step.windows - 1) * s().buf_chunk_samples);
        }
        transcribe_stream_reset(session.get());
    }

    // The last window decodes every frame after its left context, its right
    // context and the samples past the last window included: as many frames
    // in all as the offline run has.
    const std::vector<float> pcm(size_t(9 * k_u + 500), 0.01f);
    // The audio is 12020 samples. With (70, 1, 0) nine windows leave 500 samples for finalize;
    // with (4, 2, 4) two windows end at 10240 and leave 1780 samples plus the 4 frames of right
    // context.
    for (const auto& [left_ms, chunk_ms, right_ms] : {std::tuple{5600, 80, 0}, std::tuple{320, 160, 320}}) {
        SCOPED_TRACE(testing::Message() << "(" << left_ms << ", " << chunk_ms << ", " << right_ms << ") ms");
        ASSERT_EQ(begin(left_ms, chunk_ms, right_ms), 0);
        ASSERT_EQ(feed(pcm), 0);
        ASSERT_EQ(finalize(), 0);
        EXPECT_EQ(s().buf_consumed, int64_t(pcm.size()));
        EXPECT_EQ(s().buf_carry, 0);
        EXPECT_EQ(s().frames_decoded, offline_frames(pcm));
        transcribe_stream_reset(session.get());
    }
}

// Row i belongs to the chunk starting at (i / C) * C and sees from L frames before that start to R
// frames after the chunk's end, clipped to the valid frames. In the first case row 2 is in the
// chunk of frames 2 and 3, so it sees frames 1 to 4.
TEST(ParakeetBufferedMask, ChunksSeeTheirLeftAndRightContextAndNoFramePastTheAudio) {
    struct Case {
        const char* name;
        // valid is the number of frames backed by audio. Frames from there on are hidden as
        // columns, and their own rows are masked entirely.
        int32_t T, L, C, R, valid;
        std::vector<const char*> rows;  // '0' visible, '-' masked
    };
    const Case cases[] = {
        {"chunks of 2, one frame each side", 6, 1, 2, 1, 6, {"000---", "000---", "-0000-", "-0000-", "---000", "---000"}},
        {"no context", 4, 0, 1, 0, 4, {"0---", "-0--", "--0-", "---0"}},
        {"the band is clipped to T", 3, 5, 1, 5, 3, {"000", "000", "000"}},
        {"two frames past the audio", 5, 2, 1, 1, 3, {"00---", "000--", "000--", "-----", "-----"}},
        {"no audio frame", 2, 1, 1, 1, 0, {"--", "--"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fill value is neither 0 nor minus infinity, so a cell the function fails to write
        // shows up as a mismatch.
        std::vector<float> mask(size_t(c.T * c.T), 7.0f);
        EXPECT_EQ(compute_chunked_limited_with_rc_mask(mask.data(), c.T, c.L, c.C, c.R, c.valid), mask.data());
        for (int i = 0; i < c.T; ++i) {
            for (int k = 0; k < c.T; ++k) {
                // The mask is additive: 0 leaves an attention score alone, and minus infinity
                // gives it zero weight after the softmax.
                EXPECT_EQ(mask[size_t(i * c.T + k)], c.rows[size_t(i)][k] == '0' ? 0.0f : -k_inf)
                    << "row " << i << " column " << k;
            }
        }
    }
}

// A window of 5 frames and 500 samples has 6 encoder frames: the sixth is
// zero in the convolution mask (the attention mask hides it both ways, as
// the mask table shows).
TEST_F(ParakeetBuffered, AWindowOfPartFramesMasksItsLastFrame) {
    open("rnnt", "buffered_part_frame.gguf");
    const std::string dir = test_support::temp_path("parakeet-buffered-mask");
    std::filesystem::create_directories(dir);
    {
        // The dump state is reset once the variable is set and again after the scope restores it,
        // so that dumping covers this stream alone.
        test_support::ScopedEnv env("TRANSCRIBE_DUMP_DIR", dir.c_str());
        transcribe::debug::reset_state();
        ASSERT_EQ(begin(5600, 80, 0), 0);
        ASSERT_EQ(feed(std::vector<float>(size_t(5 * k_u + 500), 0.01f)), 0);
        ASSERT_EQ(finalize(), 0);
    }
    transcribe::debug::reset_state();
    EXPECT_EQ(parakeet_test::read_dump(dir, "stream.chunk.5.enc.conv.pad_mask"),
              (std::vector<float>{1, 1, 1, 1, 1, 0}));
    // Five one-frame windows come first, so the closing one has index 5. Its 70-frame left context
    // reaches back over all the earlier audio, which makes its input the full 6900 samples, while
    // its output holds just the one frame after that context.
    EXPECT_EQ(parakeet_test::read_dump(dir, "stream.chunk.5.audio_in").size(), size_t(5 * k_u + 500));
    EXPECT_EQ(parakeet_test::read_dump(dir, "stream.chunk.5.enc_out").size(), size_t(1 * m().hparams.d_model));
    std::filesystem::remove_all(dir);
}

TEST_F(ParakeetBuffered, FailuresLeaveTheStreamWhereItWas) {
    open("rnnt", "buffered_failures.gguf");
    const std::vector<float> pcm = the_late_cat();

    // No front end, and no samples per encoder frame.
    ASSERT_EQ(begin(320, 160, 320), 0);
    // The front end is moved out and moved back rather than destroyed, as the rest of the test
    // still needs it.
    std::unique_ptr<transcribe::MelFrontend> mel = std::move(m().mel);
    EXPECT_EQ(emit_buffered_chunk(s(), m(), 0, true), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "parakeet buffered: model has no MelFrontend"));
    m().mel = std::move(mel);
    const int32_t hop = m().hparams.hop_length;
    m().hparams.hop_length = 0;
    EXPECT_EQ(emit_buffered_chunk(s(), m(), 0, true), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    m().hparams.hop_length = hop;
    transcribe_stream_reset(session.get());

    // Abort: before a feed appends, before a window, and at finalize.
    static int calls = 0;
    // The callback is a lambda without captures, as a plain function pointer requires. It
    // therefore counts in a static variable and gets its threshold through the user data pointer.
    struct AbortCase {
        const char* name;
        int abort_at_call;  // the callback's answer turns true at this call
        bool at_finalize;
        size_t samples_kept;
    };
    // A feed asks the callback first on entry, before storing anything, and again before a window,
    // once the samples are in the buffer. Hence 0 samples are kept at call 1 and all of them at
    // call 2.
    const AbortCase aborts[] = {
        {"feed entry", 1, false, 0},
        {"first window", 2, false, pcm.size()},
        {"finalize", 1, true, pcm.size()},
    };
    for (const AbortCase& c : aborts) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(begin(320, 160, 320), 0);
        if (c.at_finalize) {
            ASSERT_EQ(feed(pcm), 0);
        }
        // Counting starts only here, after any feed that prepares the finalize case, so call 1 is
        // the first one made by the step under test.
        calls = 0;
        int at = c.abort_at_call;
        s().abort_user_data = &at;
        s().abort_callback = [](void* at) { return ++calls >= *static_cast<int*>(at) ? 1 : 0; };
        EXPECT_EQ(c.at_finalize ? finalize() : feed(pcm), TRANSCRIBE_ERR_ABORTED);
        EXPECT_EQ(s().aborted, 1);
        EXPECT_EQ(s().pcm_buffer.size(), c.samples_kept);
        // The callback is removed before the reset because its user data points at a local that
        // ends with this iteration.
        s().abort_callback = nullptr;
        transcribe_stream_reset(session.get());
    }

    // A decode that fails after two windows: the counters stay, the stream fails.
    ASSERT_EQ(begin(320, 160, 320), 0);
    // Eight frames complete the windows ending at frames 6 and 8, and each decodes 2 frames, which
    // gives the 4 decoded frames expected below.
    ASSERT_EQ(feed(std::vector<float>(pcm.begin(), pcm.begin() + 8 * k_u)), 0);
    ASSERT_EQ(s().buf_chunk_index, 2);
    // Changing the head kind on the loaded model makes the next window's decode fail after its
    // samples have already arrived.
    m().host_decoder.head_kind = HEAD_TDT;
    EXPECT_EQ(feed(std::vector<float>(pcm.begin() + 8 * k_u, pcm.end())), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    m().host_decoder.head_kind = HEAD_RNNT;
    EXPECT_EQ(s().buf_consumed, 8 * k_u);
    EXPECT_EQ(s().buf_chunk_index, 2);
    EXPECT_EQ(s().frames_decoded, 4);
    // The head kind is valid again by now, so this refusal comes from the failed state of the
    // stream, as the different status shows.
    EXPECT_EQ(feed(pcm), TRANSCRIBE_ERR_INVALID_ARGUMENT);  // failed until reset
    transcribe_stream_reset(session.get());
}

// Only RNN-T heads decode windows; a TDT model begins and fails at its first window.
TEST_F(ParakeetBuffered, ATdtHeadFailsAtItsFirstWindow) {
    open("tdt", "buffered_tdt.gguf");
    ASSERT_EQ(begin(320, 160, 320), 0);
    // 100 samples are far below the 7680 of the first window, so nothing is decoded and the
    // unsupported head goes unnoticed.
    EXPECT_EQ(feed(std::vector<float>(100, 0.01f)), TRANSCRIBE_OK);  // no window yet
    EXPECT_EQ(feed(the_late_cat()), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(s().buf_consumed, 0);
    EXPECT_EQ(s().frames_decoded, 0);
    EXPECT_EQ(s().buf_chunk_index, 0);
}

// Each window's prompt input is set from the stream's language.
TEST_F(ParakeetBuffered, WindowsTakeTheStreamsLanguagePrompt) {
    open("rnnt", "buffered_prompt.gguf", 2);
    const std::vector<float> pcm = the_late_cat();
    struct Case {
        const char* language;
        transcribe_status status;
    };
    // An unknown language gets through begin and is reported by the feed that completes the first
    // window.
    const Case cases[] = {{"l1", TRANSCRIBE_OK}, {nullptr, TRANSCRIBE_OK}, {"xx", TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE}};
    std::vector<float> by_language[2];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language != nullptr ? c.language : "no language");
        log.clear();
        transcribe_run_params run;
        transcribe_run_params_init(&run);
        run.language = c.language;
        const transcribe_parakeet_buffered_stream_ext ext = pkbs(320, 160, 320);
        transcribe_stream_params sp;
        transcribe_stream_params_init(&sp);
        sp.ext = &ext;
        ASSERT_EQ(transcribe_stream_begin(session.get(), &run, &sp), 0);
        EXPECT_EQ(feed(pcm), c.status);
        if (c.status != TRANSCRIBE_OK) {
            EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "parakeet buffered: language \"xx\" not in prompt dictionary"));
        } else {
            // Index 0 holds the run without a language and index 1 the run with "l1". The encoder
            // output is copied before the reset below. The audio is identical, so a difference can
            // come only from the prompt.
            by_language[c.language == nullptr ? 0 : 1] = s().enc_out_host;
        }
        transcribe_stream_reset(session.get());
    }
    EXPECT_NE(by_language[0], by_language[1]);  // the auto id is prompt 0, not 1
}

}  // namespace
