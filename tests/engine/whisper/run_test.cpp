// Whisper decoding: the token services against hand-worked rows, and whole
// runs of planted tiny models (the decoder emits chosen ids by position,
// whatever the audio) through windows, fallback, prompts and batches.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/backend.h"
#include "models/whisper/whisper.h"
#include "support/engine_threads.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/stand_in_devices.h"
#include "support/whisper_fixture.h"
#include "transcribe.h"

namespace {

namespace wh = transcribe::whisper;
using test_support::LogCapture;
using test_support::WhisperShape;

constexpr float kInf = std::numeric_limits<float>::infinity();
// The first timestamp id directly follows the no-timestamps id 50363, which the rule calls below
// pass as kTsBegin - 1. One id stands for 0.02 s.
constexpr int32_t kTsBegin = 50364;
// 50364 + 1501 = 51865: the stamps from 0.00 s to 30.00 s fill the vocabulary to its end, so kV -
// 1 is the 30 s stamp.
constexpr int32_t kV = 51865;
constexpr int32_t kEot = 50257;

// Rounded, not truncated: 0.02 has no exact binary form, and a quotient that lands just under a
// whole number would otherwise give the stamp before. ts(1.98) is 50364 + 99 = 50463.
int32_t ts(double seconds) { return kTsBegin + static_cast<int32_t>(std::lround(seconds / 0.02)); }

// ---- token services ----

TEST(WhisperTokens, FirstTokenWindow) {
    std::vector<float> logits(size_t(kV), 0.0f);
    // An empty sequence means that the first token is being chosen. It has to be a timestamp and,
    // with a limit of 50, lie within the first 50 * 0.02 = 1 s: ids 50364 to 50414 stay finite,
    // while text, the end id and later stamps go to -inf.
    wh::apply_whisper_timestamp_rules(logits.data(), {}, true, kTsBegin - 1, kTsBegin, kV, kEot, 50);
    for (int32_t id = 0; id < kV; ++id) {
        const bool allowed = id >= kTsBegin && id <= kTsBegin + 50;
        ASSERT_EQ(std::isfinite(logits[size_t(id)]), allowed) << id;
    }
    // No limit: every timestamp stays open.
    std::fill(logits.begin(), logits.end(), 0.0f);
    wh::apply_whisper_timestamp_rules(logits.data(), {}, true, kTsBegin - 1, kTsBegin, kV, kEot, -1);
    EXPECT_TRUE(std::isfinite(logits[size_t(kV - 1)]));
    // Timestamps off: untouched.
    std::fill(logits.begin(), logits.end(), 0.0f);
    wh::apply_whisper_timestamp_rules(logits.data(), {}, false, kTsBegin - 1, kTsBegin, kV, kEot, 50);
    EXPECT_TRUE(std::isfinite(logits[0]));
    EXPECT_TRUE(std::isfinite(logits[size_t(kTsBegin - 1)]));
}

// After the first token the rules look at how the sequence ends. A stamp after text calls for its
// partner: a stamp no earlier than it, or the end id. Two stamps in a row, or the lone stamp at
// the start, call for text or the end. After text, a new stamp has to be later than the last one:
// ts(2.02), not ts(2).
TEST(WhisperTokens, PairRules) {
    struct Case {
        const char* what;
        std::vector<int32_t> seq;
        std::vector<int32_t> open;    // ids that stay finite
        std::vector<int32_t> closed;  // ids set to -inf
    };
    const Case cases[] = {
        {"open pair: text closed, earlier stamps closed, the same stamp open",
         {ts(0), 100, ts(2)},
         {ts(2), ts(3), kEot},
         {100, 0, kEot - 1, ts(0), ts(1.98)}},
        {"closed pair: every stamp closed", {ts(0), 100, ts(2), ts(2)}, {100, kEot}, {ts(2), ts(3), kV - 1}},
        {"one stamp: every stamp closed", {ts(0)}, {100, kEot}, {ts(0), ts(1)}},
        {"after text: earlier stamps closed, the last one + 1 on", {ts(0), 100, ts(2), ts(2), 101},
         {100, ts(2.02), kEot},
         {ts(2), ts(0)}},
    };
    for (const Case& c : cases) {
        // Text scores high enough that the timestamp preference stays out.
        std::vector<float> logits(size_t(kV), 0.0f);
        // With the stamps at 0 their summed mass is at most ln(1501), about 7.3, so a text score
        // of 20 keeps the preference for timestamps from closing the text ids under test.
        for (int32_t id = 0; id < kTsBegin; ++id) logits[size_t(id)] = 20.0f;
        wh::apply_whisper_timestamp_rules(logits.data(), c.seq, true, kTsBegin - 1, kTsBegin, kV, kEot, 50);
        for (int32_t id : c.open) EXPECT_TRUE(std::isfinite(logits[size_t(id)])) << c.what << ": " << id;
        for (int32_t id : c.closed) EXPECT_EQ(logits[size_t(id)], -kInf) << c.what << ": " << id;
        EXPECT_EQ(logits[size_t(kTsBegin - 1)], -kInf) << c.what << ": no-timestamps id";
    }
    // Timestamp mass above the best text score closes every text id.
    std::vector<float> logits(size_t(kV), 0.0f);
    // After ts(0) and text, the 1500 stamps from ts(0.02) on are open at score 0, together
    // ln(1500), about 7.3. That beats a best text score of 5 and closes the text; against the 50
    // further down it loses and the text stays.
    logits[100] = 5.0f;
    wh::apply_whisper_timestamp_rules(logits.data(), {ts(0), 100}, true, kTsBegin - 1, kTsBegin, kV, kEot, 50);
    EXPECT_EQ(logits[100], -kInf);
    logits.assign(size_t(kV), 0.0f);
    logits[100] = 50.0f;
    wh::apply_whisper_timestamp_rules(logits.data(), {ts(0), 100}, true, kTsBegin - 1, kTsBegin, kV, kEot, 50);
    EXPECT_EQ(logits[100], 50.0f);
}

TEST(WhisperTokens, GreedyChoice) {
    float lp = 0.0f;
    const std::vector<float> a = {1, 3, 3};
    // Equal scores go to the lower index, 1 rather than 2. The log-probability is taken over the
    // three scores: 3 - ln(e + 2e^3), about -0.76.
    EXPECT_EQ(wh::sample_argmax_and_logprob(a.data(), 3, lp), 1);
    EXPECT_NEAR(lp, 3.0 - std::log(std::exp(1.0) + 2 * std::exp(3.0)), 1e-6);
    const std::vector<float> none = {-kInf, -kInf};
    // With nothing finite the choice is id 0 with score -inf, a defined result rather than the NaN
    // that -inf minus -inf would give.
    EXPECT_EQ(wh::sample_argmax_and_logprob(none.data(), 2, lp), 0);
    EXPECT_EQ(lp, -kInf);
    const std::vector<float> with_nan = {2, std::nanf(""), 1};
    EXPECT_EQ(wh::sample_argmax_and_logprob(with_nan.data(), 3, lp), 0);
    // Temperature 0 scores like the greedy choice.
    EXPECT_FLOAT_EQ(wh::logprob_of_token_hf(a.data(), 3, 1, 0.0f),
                    float(3.0 - std::log(std::exp(1.0) + 2 * std::exp(3.0))));
}

TEST(WhisperTokens, TemperatureSampling) {
    std::vector<float> one(64, -kInf);
    // One finite score among 64, so the draw must land on 7 whatever the seed; a miss would mean
    // that a suppressed id can be sampled.
    one[7] = 0.5f;
    std::vector<double> scratch;
    for (uint32_t seed = 1; seed < 50; ++seed) {
        std::mt19937 rng(seed);
        ASSERT_EQ(wh::sample_from_logits(one.data(), 64, 0.5f, rng, &scratch), 7) << seed;
    }
    EXPECT_GE(scratch.size(), 64u);
    std::mt19937 rng(3);
    const std::vector<float> a = {1, 3, 3};
    // Temperature 0 falls back to the greedy choice, with the tie again going to the lower index,
    // and a null scratch buffer is allowed. An empty vocabulary gives 0.
    EXPECT_EQ(wh::sample_from_logits(a.data(), 3, 0.0f, rng, nullptr), 1);
    EXPECT_EQ(wh::sample_from_logits(one.data(), 0, 1.0f, rng, nullptr), 0);
    // The draw: first running sum above it; past the total, the last id of
    // positive weight, never a weightless (suppressed) one.
    const double w[] = {0.25, 0.0, 0.75, 0.0};
    // The running sums are 0.25, 0.25, 1.0, 1.0. A draw of 0 is below the first. A draw of 0.25 is
    // not below 0.25 and passes on to index 2. A draw of 1.0 is below none and falls back to index
    // 2, not to the weightless 3. With no weight at all the answer is -1.
    EXPECT_EQ(wh::draw_index(w, 4, 0.0), 0);
    EXPECT_EQ(wh::draw_index(w, 4, 0.25), 2);
    EXPECT_EQ(wh::draw_index(w, 4, 1.0), 2);
    const double zero[] = {0.0, 0.0};
    EXPECT_EQ(wh::draw_index(zero, 2, 0.0), -1);
    // Scores under temperature: the logits multiplied by it.
    const double k = 2.0;
    // For the score 1 in {1, 3, 3} and a factor of 2 this is 2 - ln(e^2 + 2e^6), about -4.70.
    // Dividing by the temperature instead would give about -1.86, so the two readings cannot be
    // confused.
    const double want = k * 1 - std::log(std::exp(k * 1) + 2 * std::exp(k * 3));
    EXPECT_NEAR(wh::logprob_of_token_hf(a.data(), 3, 0, 2.0f), want, 1e-5);
    // Ids outside [0, 3) score -inf instead of reading beyond the array.
    EXPECT_EQ(wh::logprob_of_token_hf(a.data(), 3, 3, 1.0f), -kInf);
    EXPECT_EQ(wh::logprob_of_token_hf(a.data(), 3, -1, 1.0f), -kInf);
}

TEST(WhisperTokens, CompressionRatio) {
    EXPECT_EQ(wh::compute_compression_ratio_hf({}, kV), 0.0f);
    // 100 tokens at V 51865: two bytes each, low byte first.
    std::vector<int32_t> ids(100);
    std::mt19937 rng(5);
    for (int32_t& id : ids) id = static_cast<int32_t>(rng() % kV);
    // Builds the expected byte string by hand, so that the width and order of the bytes are
    // checked and not merely the size of the ratio.
    std::vector<Bytef> raw;
    for (int32_t id : ids) {
        raw.push_back(Bytef(id & 0xFF));
        raw.push_back(Bytef((id >> 8) & 0xFF));
    }
    ASSERT_EQ(raw.size(), 200u);
    uLongf n = compressBound(200);
    std::vector<Bytef> out(n);
    ASSERT_EQ(compress(out.data(), &n, raw.data(), 200), Z_OK);
    EXPECT_FLOAT_EQ(wh::compute_compression_ratio_hf(ids, kV), float(200.0 / double(n)));
    EXPECT_LT(wh::compute_compression_ratio_hf(ids, kV), 2.4f);
    EXPECT_GT(wh::compute_compression_ratio_hf(std::vector<int32_t>(100, 1234), kV), 2.4f);
    // One byte per token below 256 entries.
    EXPECT_GT(wh::compute_compression_ratio_hf(std::vector<int32_t>(100, 7), 200), 2.4f);
}

TEST(WhisperTokens, TemperatureListsAndLimits) {
    // 0.0 to 1.0 in steps of 0.2 is six temperatures, and the last must survive the rounding of
    // the floats. With 0.3 the list ends at 0.9, as 1.2 is past 1. A step of zero or less gives
    // the start alone instead of a loop without end.
    EXPECT_EQ(wh::whisper_temperatures(0.0f, 0.2f).size(), 6u);
    EXPECT_FLOAT_EQ(wh::whisper_temperatures(0.0f, 0.2f).back(), 1.0f);
    const std::vector<float> t3 = wh::whisper_temperatures(0.0f, 0.3f);
    ASSERT_EQ(t3.size(), 4u);
    EXPECT_FLOAT_EQ(t3[3], 0.9f);
    EXPECT_EQ(wh::whisper_temperatures(0.0f, 0.0f), std::vector<float>{0.0f});
    EXPECT_EQ(wh::whisper_temperatures(0.4f, -1.0f), std::vector<float>{0.4f});
    // 1 s / 0.02 s = 50 steps. Zero is a real limit that leaves the 0.00 stamp, while negative,
    // infinite and NaN values become -1, which the timestamp rules read as no limit.
    EXPECT_EQ(wh::initial_timestamp_limit(1.0f), 50);
    EXPECT_EQ(wh::initial_timestamp_limit(0.0f), 0);
    EXPECT_EQ(wh::initial_timestamp_limit(-0.0f), 0);
    EXPECT_EQ(wh::initial_timestamp_limit(-0.5f), -1);
    EXPECT_EQ(wh::initial_timestamp_limit(kInf), -1);
    EXPECT_EQ(wh::initial_timestamp_limit(std::nanf("")), -1);
    // The arguments are the present length, the position to be reached and the maximum. Position
    // 256 no longer fits a length of 256, so it doubles to 512; 255 still fits; a maximum of 448
    // caps the doubling; for 600 it doubles twice, to 1024.
    EXPECT_EQ(wh::grow_attended_length(256, 256, 1024), 512);
    EXPECT_EQ(wh::grow_attended_length(256, 255, 1024), 256);
    EXPECT_EQ(wh::grow_attended_length(256, 256, 448), 448);
    EXPECT_EQ(wh::grow_attended_length(256, 600, 1024), 1024);
}

// Piece i is the single byte i, so a test can write 'A' as a token id and read "A" back. The -1
// entries leave the special ids unset.
transcribe::Tokenizer byte_tokenizer() {
    std::vector<std::string> pieces;
    for (int b = 0; b < 256; ++b) pieces.emplace_back(1, char(b));
    transcribe::Tokenizer tok;
    EXPECT_EQ(tok.load_decode_only_raw_bytes(pieces, {-1, -1, -1, -1}), TRANSCRIBE_OK);
    return tok;
}

TEST(WhisperTokens, Segments) {
    const transcribe::Tokenizer tok = byte_tokenizer();
    const int32_t A = 'A', B = 'B', C = 'C', space = ' ';
    struct Seg {
        std::string text;
        int64_t t0, t1;
    };
    struct Case {
        const char* what;
        std::vector<int32_t> tokens;
        std::vector<Seg> segments;
        size_t runs;
        int32_t advance;
    };
    // The advance is in frames of 10 ms. In the first row the pair closes at 1 s, so the seek
    // moves 100 frames and C, still open, is left to the next window. A single stamp at the end
    // uses the whole 3000 frames. Without a pair, the text runs from 0 to the last stamp, or to
    // the window's 30000 ms if there is none.
    const Case cases[] = {
        {"pair then open text", {ts(0), A, B, ts(1), ts(1), C}, {{"AB", 0, 1000}}, 1, 100},
        {"single ending", {ts(0), A, ts(1), ts(1), B, ts(2)}, {{"A", 0, 1000}, {"B", 1000, 2000}}, 2, 3000},
        {"no pair", {A, B, ts(3)}, {{"AB", 0, 3000}}, 1, 3000},
        {"no timestamp", {A, B}, {{"AB", 0, 30000}}, 1, 3000},
        {"spaces only keep their run", {space, space}, {}, 1, 3000},
        {"nothing", {}, {}, 0, 3000},
    };
    for (const Case& c : cases) {
        const wh::WhisperSegmentResult r = wh::whisper_retrieve_segment(c.tokens, tok, 0, 3000, true, kTsBegin, kV);
        ASSERT_EQ(r.segments.size(), c.segments.size()) << c.what;
        for (size_t i = 0; i < c.segments.size(); ++i) {
            EXPECT_EQ(r.segments[i].text, c.segments[i].text) << c.what;
            EXPECT_EQ(r.segments[i].t0_ms, c.segments[i].t0) << c.what;
            EXPECT_EQ(r.segments[i].t1_ms, c.segments[i].t1) << c.what;
        }
        EXPECT_EQ(r.segment_tokens.size(), c.runs) << c.what;
        EXPECT_EQ(r.seek_advance, c.advance) << c.what;
        // Without timestamps: the runs, no segments.
        const wh::WhisperSegmentResult off = wh::whisper_retrieve_segment(c.tokens, tok, 0, 3000, false, kTsBegin, kV);
        EXPECT_TRUE(off.segments.empty()) << c.what;
        EXPECT_EQ(off.segment_tokens.size(), c.runs) << c.what;
    }
    // The window offset moves every time.
    const auto moved = wh::whisper_retrieve_segment({ts(0), A, ts(1)}, tok, 5000, 3000, true, kTsBegin, kV);
    ASSERT_EQ(moved.segments.size(), 1u);
    EXPECT_EQ(moved.segments[0].t0_ms, 5000);
    EXPECT_EQ(moved.segments[0].t1_ms, 6000);
}

// ---- runs of planted models ----

struct Loaded {
    // Owns both handles. The helpers take a Loaded by reference, because a copy would free the
    // same handles a second time.
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    // The session is freed before the model it was made from. The null checks cover a load that
    // stopped halfway.
    ~Loaded() {
        if (session != nullptr) transcribe_session_free(session);
        if (model != nullptr) transcribe_model_free(model);
    }
    wh::WhisperSession& s() const { return *static_cast<wh::WhisperSession*>(session); }
};

// Returns void and fills out, so that it may use fatal assertions. These leave this function and
// not the test, which is why the callers wrap it in ASSERT_NO_FATAL_FAILURE.
void load_planted(Loaded& out, const WhisperShape& shape, const std::string& name) {
    const std::string path = test_support::write_whisper_model(test_support::temp_path(name), shape, 7);
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &out.model), TRANSCRIBE_OK);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = test_support::engine_threads();
    ASSERT_EQ(transcribe_session_init(out.model, &sp, &out.session), TRANSCRIBE_OK);
}

std::vector<float> tone(int n) {
    std::vector<float> pcm(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) pcm[size_t(i)] = 0.1f * std::sin(0.05f * float(i));
    return pcm;
}

transcribe_whisper_run_ext ext_defaults() {
    transcribe_whisper_run_ext e;
    transcribe_whisper_run_ext_init(&e);
    return e;
}

// Stores the pointer to the extension, not a copy: the caller's ext must live until the run
// returns, and later changes to it are seen by later runs. A null language asks for detection.
transcribe_run_params run_params(int timestamps, const transcribe_whisper_run_ext* ext, const char* language = "en") {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = timestamps;
    p.language = language;
    p.ext = ext;
    return p;
}

// A confident planted model: [sot, en, transcribe(, notimestamps)] then `out`.
WhisperShape planted_shape(const std::vector<int32_t>& out, bool timestamps, int positions = 64) {
    // planted[i] is the id the decoder picks at position i. Position 0 holds the start id, so the
    // first entries repeat the prompt that follows it. The ids of out then begin where the prompt
    // ends: at index 2 with timestamps, and at index 3 without, since the no-timestamps id takes
    // one more place.
    WhisperShape s;
    s.max_target_positions = positions;
    // A high gain concentrates the probability on the planted id, so that sampling at a
    // temperature still picks it; the seed tests lower it to 1 to make the draws vary.
    s.planted_gain = 10.0f;
    s.planted = {s.language_id(0), s.transcribe()};
    if (!timestamps) s.planted.push_back(s.no_timestamps());
    s.planted.insert(s.planted.end(), out.begin(), out.end());
    return s;
}

std::string text_of(const Loaded& l) { return transcribe_full_text(l.session); }

TEST(WhisperRun, PlantedTextAndSegments) {
    WhisperShape probe;
    const int32_t t0 = probe.timestamp_begin(), eot = probe.eot();
    // t0 + 25 is 0.5 s and t0 + 50 is 1 s. The doubled stamp closes one segment and opens the
    // next; the single one before the end id closes the last.
    const std::vector<int32_t> out = {t0, 'h', 'i', t0 + 25, t0 + 25, ' ', 'y', 'o', t0 + 50, eot};
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(load_planted(l, planted_shape(out, true), "whisper_run_ts.gguf"));
    const std::vector<float> pcm = tone(16000);
    for (int kind : {1, 2}) {
        const transcribe_run_params p = run_params(kind, nullptr);
        ASSERT_EQ(transcribe_run(l.session, pcm.data(), int(pcm.size()), &p), TRANSCRIBE_OK) << kind;
        EXPECT_EQ(text_of(l), "hi yo") << kind;
        EXPECT_EQ(transcribe_returned_timestamp_kind(l.session), TRANSCRIBE_TIMESTAMPS_SEGMENT);
        ASSERT_EQ(transcribe_n_segments(l.session), 2);
        transcribe_segment seg;
        transcribe_segment_init(&seg);
        ASSERT_EQ(transcribe_get_segment(l.session, 0, &seg), TRANSCRIBE_OK);
        EXPECT_STREQ(seg.text, "hi");
        EXPECT_EQ(seg.t0_ms, 0);
        EXPECT_EQ(seg.t1_ms, 500);
        ASSERT_EQ(transcribe_get_segment(l.session, 1, &seg), TRANSCRIBE_OK);
        EXPECT_STREQ(seg.text, "yo");
        EXPECT_EQ(seg.t0_ms, 500);
        EXPECT_EQ(seg.t1_ms, 1000);
        // 16000 samples are 1 s, so there is one window; attempt 0 means that the first
        // temperature was accepted without a fallback.
        ASSERT_EQ(l.s().chunk_traces.size(), 1u);
        EXPECT_EQ(l.s().chunk_traces[0].attempt, 0);
        EXPECT_EQ(l.s().chunk_traces[0].is_silence, 0);
        // A requested language is not reported as detected.
        EXPECT_STREQ(transcribe_detected_language(l.session), "");
    }
    transcribe_timings timings;
    transcribe_timings_init(&timings);
    ASSERT_EQ(transcribe_get_timings(l.session, &timings), TRANSCRIBE_OK);
    EXPECT_GT(timings.encode_ms, 0.0);
}

TEST(WhisperRun, NoTimestampsAndDetection) {
    WhisperShape probe;
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(
        load_planted(l, planted_shape({'o', 'k', probe.eot()}, false), "whisper_run_nots.gguf"));
    const std::vector<float> pcm = tone(8000);
    // No language is given, so the model has to name one: the planted id at position 0 is "en",
    // and this time it is reported as detected.
    const transcribe_run_params p = run_params(0, nullptr, nullptr);
    ASSERT_EQ(transcribe_run(l.session, pcm.data(), int(pcm.size()), &p), TRANSCRIBE_OK);
    EXPECT_EQ(text_of(l), "ok");
    EXPECT_STREQ(transcribe_detected_language(l.session), "en");
    EXPECT_EQ(transcribe_returned_timestamp_kind(l.session), TRANSCRIBE_TIMESTAMPS_NONE);
    ASSERT_EQ(transcribe_n_segments(l.session), 1);
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(l.session, 0, &seg), TRANSCRIBE_OK);
    EXPECT_STREQ(seg.text, "ok");
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, 0);
}

// Every window emits a pair closed at 1.26 s, then open text: long inputs
// seek 126 frames at a time, short ones are one window whatever the tokens.
TEST(WhisperRun, Windows) {
    WhisperShape probe;
    const int32_t t0 = probe.timestamp_begin();
    const std::vector<int32_t> out = {t0, 'a', t0 + 63, t0 + 63, 'b', probe.eot()};
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(load_planted(l, planted_shape(out, true), "whisper_run_win.gguf"));
    struct Case {
        int samples;
        size_t windows;
        std::pair<int64_t, int64_t> last;
    };
    // 480000 samples still count as one window; one more turns on the seeking. The windows then
    // start at frames 0, 126, 252 and so on, and 23 * 126 = 2898 is the last start below 3000,
    // which makes 24 windows.
    const Case cases[] = {
        {1, 1, {0, 30000}},
        {480000, 1, {0, 30000}},
        {480001, 24, {23 * 1260, 30000}},  // 3000 frames, the later windows zero-filled past them
    };
    for (const Case& c : cases) {
        const std::vector<float> pcm = tone(c.samples);
        const transcribe_run_params p = run_params(1, nullptr);
        ASSERT_EQ(transcribe_run(l.session, pcm.data(), c.samples, &p), TRANSCRIBE_OK) << c.samples;
        const auto& traces = l.s().chunk_traces;
        ASSERT_EQ(traces.size(), c.windows) << c.samples;
        EXPECT_EQ(l.s().n_windows, int(c.windows));
        EXPECT_EQ(traces[0].start_ms, 0) << c.samples;
        EXPECT_EQ(traces[0].end_ms, 30000) << c.samples;
        EXPECT_EQ(traces.back().start_ms, c.last.first) << c.samples;
        EXPECT_EQ(traces.back().end_ms, c.last.second) << c.samples;
        EXPECT_EQ(traces[0].struct_size, sizeof(transcribe_whisper_chunk_trace));
        std::string text;
        // The open 'b' is part of the text in each window although it has no closing stamp, while
        // the segments hold the closed "a" alone.
        for (size_t i = 0; i < c.windows; ++i) text += "ab";
        EXPECT_EQ(text_of(l), text) << c.samples;
        ASSERT_EQ(transcribe_n_segments(l.session), int(c.windows)) << c.samples;
        transcribe_segment seg;
        transcribe_segment_init(&seg);
        ASSERT_EQ(transcribe_get_segment(l.session, int(c.windows) - 1, &seg), TRANSCRIBE_OK);
        EXPECT_STREQ(seg.text, "a");
        EXPECT_EQ(seg.t0_ms, c.last.first) << c.samples;
        EXPECT_EQ(seg.t1_ms, c.last.first + 1260) << c.samples;
    }
}

TEST(WhisperRun, SilenceAddsNothing) {
    WhisperShape probe;
    const int32_t t0 = probe.timestamp_begin();
    // The start position points at the no-speech id; a spoken window would
    // seek 126 frames.
    WhisperShape s = planted_shape({t0, 'a', t0 + 63, t0 + 63, 'b', probe.eot()}, true);
    // Position 0 is where the no-speech probability is read. The prompt itself is unaffected,
    // since the run names its language and does not detect one there.
    s.planted[0] = s.no_speech();
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(load_planted(l, s, "whisper_run_silence.gguf"));
    transcribe_whisper_run_ext e = ext_defaults();
    // A mean log-probability cannot exceed 0, so 0.5 is out of reach. The window is then judged by
    // its no-speech probability, and attempt 0 below shows that silence ends the fallback at once.
    e.logprob_threshold = 0.5f;  // no attempt reaches it
    const std::vector<float> pcm = tone(496000);
    const transcribe_run_params p = run_params(1, &e);
    ASSERT_EQ(transcribe_run(l.session, pcm.data(), int(pcm.size()), &p), TRANSCRIBE_OK);
    EXPECT_EQ(text_of(l), "");
    EXPECT_EQ(transcribe_n_segments(l.session), 0);
    const auto& traces = l.s().chunk_traces;
    // 496000 samples are 3100 frames. A silent window is skipped whole, 3000 frames rather than
    // the 126 its tokens would give, so the second starts at 30000 ms and ends with the audio at
    // 31000.
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[0].is_silence, 1);
    EXPECT_GT(traces[0].no_speech_prob, 0.6f);
    EXPECT_EQ(traces[0].attempt, 0);
    EXPECT_EQ(traces[1].start_ms, 30000);
    EXPECT_EQ(traces[1].end_ms, 31000);
}

TEST(WhisperRun, Fallback) {
    WhisperShape probe;
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(load_planted(l, planted_shape({'a', probe.eot()}, false), "whisper_run_fb.gguf"));
    const std::vector<float> pcm = tone(4000);
    struct Case {
        float increment;
        std::vector<float> tried;  // the used attempt is the last
    };
    // The last entry of tried gives both the attempt index and its temperature: six entries end at
    // attempt 5 with 1.0, four at attempt 3 with 0.9, and an increment of 0 tries once.
    const Case cases[] = {{0.2f, {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f}}, {0.0f, {0.0f}}, {0.3f, {0.0f, 0.3f, 0.6f, 0.9f}}};
    for (const Case& c : cases) {
        transcribe_whisper_run_ext e = ext_defaults();
        e.temperature_increment = c.increment;
        e.logprob_threshold = 0.5f;    // every attempt fails
        e.no_speech_threshold = 1.0f;  // and none is silence
        e.seed = 9;
        const transcribe_run_params p = run_params(0, &e);
        ASSERT_EQ(transcribe_run(l.session, pcm.data(), int(pcm.size()), &p), TRANSCRIBE_OK);
        ASSERT_EQ(l.s().chunk_traces.size(), 1u);
        const auto& t = l.s().chunk_traces[0];
        EXPECT_EQ(t.attempt, int(c.tried.size()) - 1) << c.increment;
        EXPECT_FLOAT_EQ(t.temperature, c.tried.back()) << c.increment;
        EXPECT_EQ(t.is_silence, 0);
        EXPECT_EQ(text_of(l), "a");
        // Each attempt starts with a prompt pass of its own, so the passes count the temperatures
        // tried.
        EXPECT_EQ(l.s().perf[wh::PERF_PROMPT_COMPUTE].count, int(c.tried.size())) << c.increment;
    }
}

TEST(WhisperRun, StepCap) {
    WhisperShape probe;
    std::vector<int32_t> out;
    // 270 ids without an end id, more than the cap of 256. The model has 300 positions and the
    // list takes 3 + 270 of them, so it is the step cap that stops the run and not the position
    // limit.
    for (int i = 0; i < 270; ++i) out.push_back(i % 2 == 0 ? 'a' : 'b');
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(load_planted(l, planted_shape(out, false, 300), "whisper_run_cap.gguf"));
    transcribe_whisper_run_ext e = ext_defaults();
    // Alternating letters compress too well to pass the ratio check; a single temperature keeps
    // the run from trying again, so the counts below are those of one attempt.
    e.temperature_increment = 0.0f;
    const std::vector<float> pcm = tone(4000);
    const transcribe_run_params p = run_params(0, &e);
    ASSERT_EQ(transcribe_run(l.session, pcm.data(), int(pcm.size()), &p), TRANSCRIBE_OK);
    const std::string text = text_of(l);
    EXPECT_EQ(text.size(), 256u);
    // 256 tokens kept, no end id: the ratio of exactly those.
    const std::vector<int32_t> kept(out.begin(), out.begin() + 256);
    ASSERT_EQ(l.s().chunk_traces.size(), 1u);
    EXPECT_FLOAT_EQ(l.s().chunk_traces[0].compression_ratio,
                    wh::compute_compression_ratio_hf(kept, probe.vocab()));
    // 257 tokens scored: one prompt pass, 256 steps.
    EXPECT_EQ(l.s().perf[wh::PERF_STEP_COMPUTE].count, 256);
    // The prompt pass scores the first token and each of the 256 steps one more. The 257th is
    // scored but not kept.
    EXPECT_EQ(l.s().perf[wh::PERF_PROMPT_SAMPLE].count + l.s().perf[wh::PERF_STEP_SAMPLE].count, 257);
}

TEST(WhisperRun, SeedsAndConditioning) {
    WhisperShape probe;
    WhisperShape weak = planted_shape({'a', probe.eot()}, false);
    weak.planted_gain = 1.0f;  // broad distributions: draws vary
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(load_planted(l, weak, "whisper_run_seed.gguf"));
    const std::vector<float> pcm = tone(4000);
    auto run_seed = [&](uint32_t seed) {
        transcribe_whisper_run_ext e = ext_defaults();
        e.temperature = 1.0f;
        e.temperature_increment = 0.0f;
        e.seed = seed;
        const transcribe_run_params p = run_params(0, &e);
        EXPECT_EQ(transcribe_run(l.session, pcm.data(), int(pcm.size()), &p), TRANSCRIBE_OK);
        return text_of(l) + "|" + std::to_string(l.s().chunk_traces.at(0).avg_logprob);
    };
    EXPECT_EQ(run_seed(42), run_seed(42));
    EXPECT_NE(run_seed(0), run_seed(0));

    // Window 2 conditioned on window 1 ("a") starts two positions later and
    // reads 'b' there; without the history it reads 'a' again.
    WhisperShape s = planted_shape({'a', probe.eot(), 'b', probe.eot()}, false);
    Loaded c;
    ASSERT_NO_FATAL_FAILURE(load_planted(c, s, "whisper_run_cond.gguf"));
    const std::vector<float> two = tone(496000);  // 3100 frames: two windows
    struct Case {
        float temperature;
        bool condition;
        const char* text;
    };
    // History is carried on after a window decoded at 0.4 but not after one at 0.5, so 0.5 already
    // counts as too hot. The fixed seed keeps the sampled rows repeatable.
    const Case cases[] = {{0.0f, true, "ab"}, {0.0f, false, "aa"}, {0.5f, true, "aa"}, {0.4f, true, "ab"}};
    for (const Case& k : cases) {
        transcribe_whisper_run_ext e = ext_defaults();
        e.temperature = k.temperature;
        e.temperature_increment = 0.0f;
        e.condition_on_prev_tokens = k.condition ? 1 : 0;
        e.seed = 1;
        const transcribe_run_params p = run_params(0, &e);
        ASSERT_EQ(transcribe_run(c.session, two.data(), int(two.size()), &p), TRANSCRIBE_OK);
        EXPECT_EQ(text_of(c), k.text) << k.temperature << " " << k.condition;
    }
}

TEST(WhisperRun, Abort) {
    WhisperShape probe;
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(load_planted(l, planted_shape({'a', 'b', 'c', probe.eot()}, false), "whisper_run_abort.gguf"));
    const std::vector<float> pcm = tone(4000);
    struct Case {
        int true_at;  // the poll that answers true: 1 at entry, 2 before the window, 4 at the second step
        bool published;
        const char* text;
    };
    const Case cases[] = {{1, false, ""}, {2, true, ""}, {4, true, ""}};
    for (const Case& c : cases) {
        struct Counter {
            int calls = 0, true_at = 0;
        } counter{0, c.true_at};
        // The count travels through the user pointer, because a lambda converts to a C function
        // pointer only if it captures nothing.
        l.session->abort_callback = [](void* user) {
            auto* k = static_cast<Counter*>(user);
            return ++k->calls >= k->true_at ? 1 : 0;
        };
        l.session->abort_user_data = &counter;
        l.s().clear_result();
        const transcribe_run_params p = run_params(0, nullptr);
        EXPECT_EQ(wh::whisper_run(l.session, pcm.data(), int(pcm.size()), &p), TRANSCRIBE_ERR_ABORTED) << c.true_at;
        EXPECT_EQ(l.session->aborted, 1);
        // A run stopped at entry publishes nothing. Stopped later it publishes a result, but the
        // window in progress is dropped: at the second step 'a' has already been chosen and the
        // text is still empty.
        EXPECT_EQ(l.s().has_result != 0, c.published) << c.true_at;
        EXPECT_EQ(l.s().text, c.text) << c.true_at;
        // Taken off before counter goes out of scope, as the callback would otherwise write
        // through a dangling pointer. The aborted flag is reset for the next row.
        l.session->abort_callback = nullptr;
        l.session->aborted = 0;
    }
}

// ---- prompts and options ----

struct Row {
    const char* what;
    std::function<void(transcribe_whisper_run_ext&, transcribe_run_params&)> edit;
    transcribe_status status;
    const char* message;  // null: not checked
};

TEST(WhisperRun, PromptAndOptionRows) {
    WhisperShape probe;
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(load_planted(l, planted_shape({'a', probe.eot()}, false), "whisper_run_rows.gguf"));
    // Static, so that the lambdas in the table can name the arrays without capturing them and the
    // pointers stored in the extension stay valid.
    static const int32_t with_sop[] = {probe.prev_sot(), 'x'};
    static const int32_t out_of_range[] = {'x', probe.vocab()};
    static const int32_t negative[] = {-1};
    // Prompt text is searched for special pieces: "<|en|>" is in the vocabulary and is refused,
    // while "<|xx|>" is not and passes as ordinary text. Ids given directly are checked against
    // the range, and must not begin with the start-of-previous id, which the run puts in front
    // itself.
    const Row rows[] = {
        {"plain prompt", [](auto& e, auto&) { e.initial_prompt = "  hello "; }, TRANSCRIBE_OK, nullptr},
        {"unknown bracket passes", [](auto& e, auto&) { e.initial_prompt = "<|xx|> hi"; }, TRANSCRIBE_OK, nullptr},
        {"language piece", [](auto& e, auto&) { e.initial_prompt = "say <|en|>"; }, TRANSCRIBE_ERR_INVALID_ARGUMENT,
         "whisper run: initial_prompt contains disallowed special token \"<|en|>\" (id 260)"},
        {"prompt tokens start with the start-of-previous id",
         [](auto& e, auto&) {
             e.prompt_tokens = with_sop;
             e.n_prompt_tokens = 2;
         },
         TRANSCRIBE_ERR_INVALID_ARGUMENT, nullptr},
        {"prompt id past the vocabulary",
         [](auto& e, auto&) {
             e.prompt_tokens = out_of_range;
             e.n_prompt_tokens = 2;
         },
         TRANSCRIBE_ERR_INVALID_ARGUMENT, "whisper run: prompt_tokens[1] = 333 is outside the vocabulary [0, 333)"},
        {"negative prompt id",
         [](auto& e, auto&) {
             e.prompt_tokens = negative;
             e.n_prompt_tokens = 1;
         },
         TRANSCRIBE_ERR_INVALID_ARGUMENT, nullptr},
        {"all segments without conditioning", [](auto& e, auto&) { e.prompt_condition = WHISPER_PROMPT_ALL_SEGMENTS; },
         TRANSCRIBE_ERR_INVALID_ARGUMENT,
         "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)"},
        {"struct size 72", [](auto& e, auto&) { e.struct_size = 72; }, TRANSCRIBE_ERR_STRUCT_SIZE, nullptr},
        {"another tag", [](auto& e, auto&) { e.tag = TRANSCRIBE_TAG('P', 'K', 'S', 'T'); },
         TRANSCRIBE_ERR_INVALID_ARGUMENT, nullptr},
        {"word timestamps", [](auto&, auto& p) { p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD; },
         TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS, nullptr},
        {"unknown language", [](auto&, auto& p) { p.language = "fr"; }, TRANSCRIBE_ERR_INVALID_ARGUMENT,
         "whisper run: language 'fr' not in model's language table \xE2\x80\x94 cannot build decoder prompt"},
    };
    const std::vector<float> pcm = tone(4000);
    for (const Row& r : rows) {
        transcribe_whisper_run_ext e = ext_defaults();
        transcribe_run_params p = run_params(0, &e);
        r.edit(e, p);
        LogCapture log;
        EXPECT_EQ(wh::whisper_run(l.session, pcm.data(), int(pcm.size()), &p), r.status) << r.what;
        if (r.message != nullptr) {
            EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, r.message)) << r.what;
        }
        if (r.status != TRANSCRIBE_OK) {
            // The first rows succeed, so a refused run must not leave an earlier result in place
            // either.
            EXPECT_FALSE(l.s().has_result) << r.what;
        }
    }
}

// The prompt reaches the decoder: its ids shift the start position, so the
// planted decoder reads further along its list.
TEST(WhisperRun, PromptShiftsTheDecoder) {
    WhisperShape probe;
    // Positions 0..: [sop, ' ', h, e, l, l, o, sot, en, transcribe, nots] -> 10
    std::vector<int32_t> out(20, 'z');
    out[0] = 'a';
    out[1] = probe.eot();
    WhisperShape s = planted_shape(out, false);
    // By position, 'a' sits at 3, for a prompt of four ids, and 'p' at 10, for 1 + 6 + 4 = 11 ids.
    // The end ids at 4 and 11 stop either run after one letter, and a shift of another length
    // mostly meets the 'z' filling.
    s.planted[10] = 'p';
    s.planted[11] = probe.eot();
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(load_planted(l, s, "whisper_run_prompt.gguf"));
    const std::vector<float> pcm = tone(4000);
    struct Case {
        const char* prompt;
        int32_t max_prompt_tokens;
        const char* text;
    };
    const Case cases[] = {
        {"  hello ", 223, "p"},  // " hello": six ids
        {" \t\r\n ", 223, "a"},  // only spaces: no prompt
        {"xxhello", 6, "p"},     // the last six ids kept
    };
    for (const Case& c : cases) {
        transcribe_whisper_run_ext e = ext_defaults();
        e.initial_prompt = c.prompt;
        e.max_prompt_tokens = c.max_prompt_tokens;
        e.temperature_increment = 0.0f;
        const transcribe_run_params p = run_params(0, &e);
        ASSERT_EQ(transcribe_run(l.session, pcm.data(), int(pcm.size()), &p), TRANSCRIBE_OK) << c.prompt;
        EXPECT_EQ(text_of(l), c.text) << c.prompt;
    }
}

TEST(WhisperRun, ModelRows) {
    // No start-of-previous piece: prompting needs it.
    WhisperShape probe;
    WhisperShape s = planted_shape({'a', probe.eot()}, false);
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(load_planted(l, s, "whisper_run_model_rows.gguf"));
    auto& model = *static_cast<wh::WhisperModel*>(l.model);
    const std::vector<float> pcm = tone(4000);
    {
        // The id is removed from the hyperparameters and from both tokenizer tables, so that a
        // lookup by piece cannot bring it back. The edit is made in memory and stays in force for
        // the block below, which uses no prompt.
        model.hparams.prev_sot_token_id = -1;
        model.text_tokenizer.special_pieces.erase("<|startofprev|>");
        model.text_tokenizer.piece_to_id.erase("<|startofprev|>");
        transcribe_whisper_run_ext e = ext_defaults();
        e.initial_prompt = "hi";
        const transcribe_run_params p = run_params(0, &e);
        LogCapture log;
        EXPECT_EQ(wh::whisper_run(l.session, pcm.data(), int(pcm.size()), &p), TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                            "whisper run: model has no <|startofprev|> token; initial_prompt / "
                            "condition_on_prev_tokens unavailable"));
    }
    {
        // A multilingual model without languages cannot detect one.
        model.language_token_ids.clear();
        // With no language named the run has to detect one, and the emptied id list leaves no
        // candidate.
        const transcribe_run_params p = run_params(0, nullptr, nullptr);
        LogCapture log;
        EXPECT_EQ(wh::whisper_run(l.session, pcm.data(), int(pcm.size()), &p), TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "whisper run: could not resolve a decoder language token"));
    }
}

// max_prompt_tokens 0 on 448 positions keeps the last 223 prompt ids.
TEST(WhisperRun, DefaultPromptCap) {
    WhisperShape probe;
    std::vector<int32_t> out(240, 'z');
    // 223 = 448 / 2 - 1. The prompt is then 1 + 223 + 4 = 228 ids long and the first pick falls on
    // position 227. The 300 letters below exceed the cap, and a cut of another length would miss
    // the 'p'.
    WhisperShape s = planted_shape(out, false, 448);
    // [sop, 223 ids, sot, en, transcribe, notimestamps]: the first pick at 227.
    s.planted[227] = 'p';
    s.planted[228] = probe.eot();
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(load_planted(l, s, "whisper_run_cap448.gguf"));
    const std::string prompt(300, 'x');
    transcribe_whisper_run_ext e = ext_defaults();
    e.initial_prompt = prompt.c_str();
    e.max_prompt_tokens = 0;
    e.temperature_increment = 0.0f;
    const std::vector<float> pcm = tone(4000);
    const transcribe_run_params p = run_params(0, &e);
    ASSERT_EQ(transcribe_run(l.session, pcm.data(), int(pcm.size()), &p), TRANSCRIBE_OK);
    EXPECT_EQ(text_of(l), "p");
}

TEST(WhisperRun, PerfReport) {
    WhisperShape probe;
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(load_planted(l, planted_shape({'a', probe.eot()}, false), "whisper_run_perf.gguf"));
    const std::vector<float> pcm = tone(4000);
    // The number is the count of report lines expected: "cpu" and "all" add three to the six of
    // "1", and "0" turns the report off.
    for (const auto& [value, lines] : std::vector<std::pair<const char*, int>>{{"1", 6}, {"cpu", 9}, {"all", 9}, {"0", 0}}) {
        test_support::ScopedEnv env("TRANSCRIBE_PERF_DEBUG", value);
        LogCapture log;
        const transcribe_run_params p = run_params(0, nullptr);
        ASSERT_EQ(transcribe_run(l.session, pcm.data(), int(pcm.size()), &p), TRANSCRIBE_OK);
        int n = 0;
        for (const auto& [level, text] : log.lines()) {
            if (level == TRANSCRIBE_LOG_DEBUG && text.rfind("[whisper-perf]", 0) == 0) ++n;
        }
        EXPECT_EQ(n, lines) << value;
    }
}

// ---- batches ----

std::vector<transcribe_session::ResultSet> batch(Loaded& l, const std::vector<const float*>& pcm,
                                                 const std::vector<int>& n, const transcribe_run_params* p) {
    // Cleared first, so that the list holds this call's items alone. It is returned by value and
    // survives the runs that follow on the same session.
    l.s().results.clear();
    EXPECT_EQ(wh::whisper_run_batch(l.session, pcm.data(), n.data(), int(pcm.size()), p), TRANSCRIBE_OK);
    return l.s().results;
}

void expect_same(const transcribe_session::ResultSet& a, const transcribe_session::ResultSet& b, const char* what) {
    EXPECT_EQ(a.status, b.status) << what;
    EXPECT_EQ(a.text, b.text) << what;
    EXPECT_EQ(a.timestamp_kind, b.timestamp_kind) << what;
    ASSERT_EQ(a.segments.size(), b.segments.size()) << what;
    for (size_t i = 0; i < a.segments.size(); ++i) {
        EXPECT_EQ(a.segments[i].text, b.segments[i].text) << what;
        EXPECT_EQ(a.segments[i].t0_ms, b.segments[i].t0_ms) << what;
        EXPECT_EQ(a.segments[i].t1_ms, b.segments[i].t1_ms) << what;
    }
}

transcribe_session::ResultSet single(Loaded& l, const std::vector<float>& pcm, const transcribe_run_params* p) {
    // Runs one input the ordinary way and packs the session's result into the form a batch gives,
    // so that the two can be compared field by field.
    l.s().clear_result();
    const transcribe_status st = wh::whisper_run(l.session, pcm.data(), int(pcm.size()), p);
    return l.s().capture_result(st);
}

// Runs four inputs as one batch and the valid ones again one by one, and requires equal results.
// They differ in kind: 1 s, a null pointer, exactly one window, and one sample past it, which
// takes the long path. The null item must fail alone and in its place, without moving or spoiling
// its neighbours.
void batch_equals_single(Loaded& l, const transcribe_run_params& p, const char* what) {
    const std::vector<float> a = tone(16000), b = tone(480000), c = tone(480001);
    const auto results = batch(l, {a.data(), nullptr, b.data(), c.data()}, {16000, 5, 480000, 480001}, &p);
    ASSERT_EQ(results.size(), 4u) << what;
    expect_same(results[0], single(l, a, &p), what);
    EXPECT_EQ(results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT) << what;
    EXPECT_FALSE(results[1].has_result) << what;
    expect_same(results[2], single(l, b, &p), what);
    expect_same(results[3], single(l, c, &p), what);
    EXPECT_TRUE(results[0].has_result) << what;
}

TEST(WhisperBatch, SerialOnCpu) {
    WhisperShape probe;
    const int32_t t0 = probe.timestamp_begin();
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(load_planted(
        l, planted_shape({t0, 'h', 'i', t0 + 25, t0 + 25, 'y', t0 + 30, probe.eot()}, true), "whisper_batch_cpu.gguf"));
    const transcribe_run_params p = run_params(1, nullptr);
    batch_equals_single(l, p, "cpu");
    // The serial path keeps every item's own failure.
    transcribe_whisper_run_ext bad = ext_defaults();
    bad.initial_prompt = "<|en|>";
    const transcribe_run_params q = run_params(0, &bad);
    const std::vector<float> a = tone(1000);
    const auto results = batch(l, {a.data(), a.data()}, {1000, 1000}, &q);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // Arguments.
    const float* none[] = {nullptr};
    const int zero[] = {0};
    EXPECT_EQ(wh::whisper_run_batch(nullptr, none, zero, 1, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(wh::whisper_run_batch(l.session, none, zero, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    transcribe_whisper_run_ext small = ext_defaults();
    small.struct_size = 72;
    const transcribe_run_params r = run_params(0, &small);
    // The size error is returned for the whole call, ahead of the null input, which would
    // otherwise be the failure of one item.
    EXPECT_EQ(wh::whisper_run_batch(l.session, none, zero, 1, &r), TRANSCRIBE_ERR_STRUCT_SIZE);
}

TEST(WhisperBatch, TiersOnAGpuKindPlan) {
    test_support::ScopedStandInDevices devices(transcribe::BackendKind::vulkan);
    WhisperShape probe;
    const int32_t t0 = probe.timestamp_begin();
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(load_planted(
        l, planted_shape({t0, 'h', 'i', t0 + 25, t0 + 25, 'y', t0 + 30, probe.eot()}, true), "whisper_batch_gpu.gguf"));
    // Without this check a plan that fell back to the CPU could take the serial path, and the test
    // would pass without running the batched one.
    ASSERT_EQ(static_cast<wh::WhisperModel*>(l.model)->plan.primary_kind, transcribe::BackendKind::vulkan);
    transcribe_whisper_run_ext e = ext_defaults();
    e.temperature_increment = 0.0f;
    transcribe_run_params p = run_params(1, &e);
    batch_equals_single(l, p, "gpu, timestamps");
    EXPECT_EQ(l.s().kv.n_batch, 1);  // the last single run re-made its own cache
    p.timestamps = 0;
    p.language = nullptr;
    batch_equals_single(l, p, "gpu, detected language");

    // A fixed seed repeats its temperature draws from call to call; seed 0
    // draws a fresh one from the random device, as the single run does.
    WhisperShape weak = planted_shape({'a', probe.eot()}, false);
    weak.planted_gain = 1.0f;
    Loaded w;
    ASSERT_NO_FATAL_FAILURE(load_planted(w, weak, "whisper_batch_seed.gguf"));
    transcribe_whisper_run_ext hot = ext_defaults();
    hot.temperature = 1.0f;
    hot.temperature_increment = 0.0f;
    hot.seed = 77;
    const transcribe_run_params h = run_params(0, &hot);
    const std::vector<float> a = tone(8000);
    const auto first = batch(w, {a.data(), a.data()}, {8000, 8000}, &h);
    const auto again = batch(w, {a.data(), a.data()}, {8000, 8000}, &h);
    ASSERT_EQ(first.size(), 2u);
    expect_same(first[0], again[0], "seed 77, item 0");
    expect_same(first[1], again[1], "seed 77, item 1");
    EXPECT_NE(first[0].text, first[1].text);  // each item draws from its own generator
    hot.seed = 0;
    const transcribe_run_params fresh = run_params(0, &hot);
    std::set<std::string> texts;
    // At least two of the six samples have to differ; a seed fixed once would give six equal
    // texts.
    for (int call = 0; call < 6; ++call) {
        const auto r = batch(w, {a.data(), a.data()}, {8000, 8000}, &fresh);
        ASSERT_EQ(r.size(), 2u);
        texts.insert(r[0].text);
    }
    EXPECT_GT(texts.size(), 1u) << "six batched calls with seed 0 drew the same sample every time";
}

TEST(WhisperBatch, AttendedLengthGrows) {
    test_support::ScopedStandInDevices devices(transcribe::BackendKind::cuda);
    WhisperShape probe;
    std::vector<int32_t> out;
    for (int i = 0; i < 270; ++i) out.push_back(i % 3 == 0 ? 'a' : 'b');
    Loaded l;
    // Prompt and output come to 4 + 256 = 260 positions, past an attended length of 256, so the
    // batch has to grow it during the run; 600 positions leave room for the doubled 512.
    ASSERT_NO_FATAL_FAILURE(load_planted(l, planted_shape(out, false, 600), "whisper_batch_grow.gguf"));
    transcribe_whisper_run_ext e = ext_defaults();
    e.temperature_increment = 0.0f;
    const transcribe_run_params p = run_params(0, &e);
    const std::vector<float> a = tone(4000);
    const auto results = batch(l, {a.data(), a.data()}, {4000, 4000}, &p);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].text.size(), 256u);
    expect_same(results[0], single(l, a, &p), "past 256 positions");
    expect_same(results[1], results[0], "both rows");
}

}  // namespace
