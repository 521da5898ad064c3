// Whole runs of the parakeet family over audio, on models whose encoder and
// head are planted so that two tones read "the cat".
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "models/parakeet/parakeet.h"
#include "planted.h"
#include "support/log_capture.h"
#include "support/sensevoice_planted.h"
#include "transcribe.h"

namespace {

using namespace transcribe::parakeet;
using parakeet_test::ModelFree;
using parakeet_test::PlantedHead;
using parakeet_test::Rule;
using test_support::concat;
using test_support::LogCapture;
using test_support::tone;

constexpr float k_the_hz = 770.0f;   // mel bin 4
constexpr float k_cat_hz = 4100.0f;  // mel bin 12
// Token ids are positions in the token list of planted(). The first two happen to equal the frame
// classes of their tones, which are encoder elements 1 and 2, but rules use the two in different
// places.
constexpr int k_the = 1;
constexpr int k_cat = 2;
constexpr int k_c = 3;
constexpr int k_at = 4;
constexpr int k_tag = 5;

// 0.925 s of the first tone, so that encoder frame 12 (mel frame 96) is the
// first one wholly in the second.
std::vector<float> the_cat() {
    // An encoder frame covers 80 ms, so frame 12 starts at 12 * 80 = 960 ms, 35 ms after the
    // change of tone at 925 ms. The expected times in the tests below rest on this length.
    return concat(tone(k_the_hz, 0.925f), tone(k_cat_hz, 0.5f));
}

PlantedHead planted(const std::string& head) {
    PlantedHead p(head);
    p.planted_encoder = true;
    // The bytes E2 96 81 are the word-start mark U+2581 in UTF-8. The literals before "cat" and
    // "c" are split because a hex escape takes in every hex digit that follows, and c is one; t is
    // not, so "the" needs no split.
    p.shape.tokens = {"<unk>", "\xE2\x96\x81the", "\xE2\x96\x81" "cat", "\xE2\x96\x81" "c", "at", "<en-US>", "d"};
    // One type per token, in the same order as the list. The last token, id 6, is the control
    // token of the specials test, while the locale tag has the same type as ordinary pieces.
    p.shape.token_types = {2, 1, 1, 1, 1, 1, 3};
    // Tone 1 before any token: "the" for two frames; tone 2 after "the": "cat".
    p.rules = {{1, -1, k_the, 2}, {2, k_the, k_cat, 2}};
    return p;
}

class ParakeetRun : public ::testing::Test {
protected:
    // A failed assertion here returns from this helper only, not from the test that called it.
    void open(PlantedHead& p, const std::string& name) {
        model.reset(p.load(name));
        ASSERT_NE(model, nullptr);
        session = parakeet_test::open_session(model.get());
    }
    // An unchecked downcast to reach the family's internal state; a session must be open.
    ParakeetSession& s() const { return *static_cast<ParakeetSession*>(session.get()); }
    // Inside the fixture this name hides the family's function of the same name, so a test that
    // wants that one has to qualify it. Null params are passed straight on.
    transcribe_status run(const std::vector<float>& pcm, const transcribe_run_params* params = nullptr) {
        return transcribe_run(session.get(), pcm.data(), static_cast<int>(pcm.size()), params);
    }
    // Starts from the library's defaults, so that only the timestamp request differs.
    static transcribe_run_params params_with(int timestamps) {
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.timestamps = timestamps;
        return p;
    }

    // Members are destroyed in reverse order, so at teardown the session goes first, then the
    // model, and the capture last.
    LogCapture log;
    std::unique_ptr<transcribe_model, ModelFree> model;
    parakeet_test::SessionPtr session;
};

TEST_F(ParakeetRun, TonesReadTheCatWithTimesForEveryHead) {
    struct Case {
        const char* head;
        // "cat" starts at frame 12. A TDT duration of 2 ends it at 14 * 80 = 1120 ms; the other
        // heads predict no duration, so it lasts one frame, to 13 * 80 = 1040 ms.
        int64_t cat_t1;  // TDT: duration 2; RNN-T and CTC: 1
    };
    for (const Case& c : {Case{"tdt", 1120}, Case{"rnnt", 1040}, Case{"ctc", 1040}}) {
        SCOPED_TRACE(c.head);
        PlantedHead p = planted(c.head);
        open(p, std::string("run_") + c.head + ".gguf");
        ASSERT_EQ(run(the_cat()), 0);
        EXPECT_STREQ(transcribe_full_text(session.get()), "the cat");
        EXPECT_EQ(transcribe_returned_timestamp_kind(session.get()), TRANSCRIBE_TIMESTAMPS_TOKEN);

        ASSERT_EQ(transcribe_n_tokens(session.get()), 2);
        transcribe_token tok;
        transcribe_token_init(&tok);
        ASSERT_EQ(transcribe_get_token(session.get(), 1, &tok), 0);
        EXPECT_EQ(tok.id, k_cat);
        // A token keeps its word-start mark as a leading space, while the word and the full text
        // below come without it.
        EXPECT_STREQ(tok.text, " cat");
        EXPECT_EQ(tok.t0_ms, 960);
        EXPECT_EQ(tok.t1_ms, c.cat_t1);
        EXPECT_EQ(tok.word_index, 1);
        EXPECT_GT(tok.p, 0.0f);

        ASSERT_EQ(transcribe_n_words(session.get()), 2);
        transcribe_word word;
        transcribe_word_init(&word);
        ASSERT_EQ(transcribe_get_word(session.get(), 0, &word), 0);
        EXPECT_STREQ(word.text, "the");
        EXPECT_EQ(word.t0_ms, 0);
        ASSERT_EQ(transcribe_get_word(session.get(), 1, &word), 0);
        EXPECT_STREQ(word.text, "cat");
        // An index into the run's token list, not a token id.
        EXPECT_EQ(word.first_token, 1);
        EXPECT_EQ(word.n_tokens, 1);
        EXPECT_EQ(word.t1_ms, c.cat_t1);

        ASSERT_EQ(transcribe_n_segments(session.get()), 1);
        transcribe_segment seg;
        transcribe_segment_init(&seg);
        ASSERT_EQ(transcribe_get_segment(session.get(), 0, &seg), 0);
        EXPECT_STREQ(seg.text, "the cat");
        EXPECT_EQ(seg.t0_ms, 0);
        // The segment ends with its last token, not with the audio, which runs on to 1425 ms.
        EXPECT_EQ(seg.t1_ms, c.cat_t1);
        EXPECT_EQ(seg.n_words, 2);
        EXPECT_EQ(seg.n_tokens, 2);
        EXPECT_GT(s().encode_us, 0);
        EXPECT_GT(s().frontend_us, 0);
    }
}

TEST_F(ParakeetRun, TimestampRequestsKeepTheirParts) {
    PlantedHead p = planted("tdt");
    open(p, "run_timestamps.gguf");
    struct Case {
        int request, kind, tokens, words;
        int64_t seg_t1;
        int seg_words, seg_tokens;
    };
    // Request 1 returns the same as request 4, the kind that includes tokens. Request 2 keeps only
    // the segment's times, request 3 adds words without tokens, and request 0 leaves one segment
    // with the text and no times.
    const Case cases[] = {
        {0, 0, 0, 0, 0, 0, 0},     {1, 4, 2, 2, 1120, 2, 2}, {2, 2, 0, 0, 1120, 0, 0},
        {3, 3, 0, 2, 1120, 2, 0},  {4, 4, 2, 2, 1120, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const transcribe_run_params params = params_with(c.request);
        // All requests go through one session, so each run must also replace what the last one
        // left: after the two tokens of request 1, request 2 has to report none.
        ASSERT_EQ(run(the_cat(), &params), 0);
        EXPECT_EQ(transcribe_returned_timestamp_kind(session.get()), c.kind);
        EXPECT_EQ(transcribe_n_tokens(session.get()), c.tokens);
        EXPECT_EQ(transcribe_n_words(session.get()), c.words);
        ASSERT_EQ(transcribe_n_segments(session.get()), 1);
        transcribe_segment seg;
        transcribe_segment_init(&seg);
        ASSERT_EQ(transcribe_get_segment(session.get(), 0, &seg), 0);
        EXPECT_STREQ(seg.text, "the cat");
        EXPECT_EQ(seg.t1_ms, c.seg_t1);
        EXPECT_EQ(seg.n_words, c.seg_words);
        EXPECT_EQ(seg.n_tokens, c.seg_tokens);
        if (c.words > 0) {
            transcribe_word word;
            transcribe_word_init(&word);
            ASSERT_EQ(transcribe_get_word(session.get(), 1, &word), 0);
            EXPECT_EQ(word.t0_ms, 960);
            // When tokens are not returned, a word must not count any, as there would be nothing
            // to index.
            EXPECT_EQ(word.n_tokens, c.tokens > 0 ? 1 : 0);
        }
    }
}

TEST_F(ParakeetRun, PiecesWithoutTheMarkJoinTheWordBefore) {
    PlantedHead p = planted("tdt");
    // "c" carries the mark and opens a word; "at" has none and is joined to it. "c" is emitted at
    // frame 12 with duration 2, which puts "at" at frame 14, and duration 1 ends it at 15 * 80 =
    // 1200 ms.
    p.rules = {{1, -1, k_the, 2}, {2, k_the, k_c, 2}, {2, k_c, k_at, 1}};
    open(p, "run_words.gguf");
    ASSERT_EQ(run(the_cat()), 0);
    EXPECT_STREQ(transcribe_full_text(session.get()), "the cat");
    ASSERT_EQ(transcribe_n_words(session.get()), 2);
    transcribe_word word;
    transcribe_word_init(&word);
    ASSERT_EQ(transcribe_get_word(session.get(), 1, &word), 0);
    EXPECT_STREQ(word.text, "cat");
    EXPECT_EQ(word.first_token, 1);
    EXPECT_EQ(word.n_tokens, 2);
    EXPECT_EQ(word.t0_ms, 960);
    EXPECT_EQ(word.t1_ms, 1200);  // "at" at frame 14 for one frame
}

TEST_F(ParakeetRun, SpecialsAreStrippedUnlessKept) {
    PlantedHead p = planted("tdt");
    // A locale tag before "the" and a control token after "cat".
    p.rules = {{1, -1, k_tag, 2}, {1, k_tag, k_the, 2}, {2, k_the, k_cat, 2}, {2, k_cat, 6, 2}};
    open(p, "run_specials.gguf");
    ASSERT_EQ(run(the_cat()), 0);
    EXPECT_STREQ(transcribe_full_text(session.get()), "the cat");
    // The two special tokens are left out of the token list as well as the text.
    EXPECT_EQ(transcribe_n_tokens(session.get()), 2);
    EXPECT_EQ(transcribe_n_words(session.get()), 2);

    transcribe_run_params keep = params_with(1);
    keep.keep_specials = 1;
    ASSERT_EQ(run(the_cat(), &keep), 0);
    // The same audio and rules now give all four emitted tokens.
    EXPECT_EQ(transcribe_n_tokens(session.get()), 4);
    const std::string text = transcribe_full_text(session.get());
    EXPECT_NE(text.find("<en-US>"), std::string::npos) << text;
    EXPECT_NE(text.find("the cat"), std::string::npos) << text;
    transcribe_word word;
    transcribe_word_init(&word);
    ASSERT_EQ(transcribe_get_word(session.get(), 0, &word), 0);
    // The tag comes before the first marked piece, so when kept it forms a word of its own.
    EXPECT_STREQ(word.text, "<en-US>");
}

TEST_F(ParakeetRun, BlanksOnlySucceedWithoutSegment) {
    PlantedHead p = planted("tdt");
    open(p, "run_blanks.gguf");
    // With no lit element no rule's unit fires, so the blank wins in every frame.
    ASSERT_EQ(run(tone(2000.0f, 1.0f)), 0);  // lights neither band
    EXPECT_STREQ(transcribe_full_text(session.get()), "");
    EXPECT_EQ(transcribe_n_segments(session.get()), 0);
    EXPECT_EQ(transcribe_n_tokens(session.get()), 0);
    // The run itself succeeds; this flag is what tells an empty result from a real one.
    EXPECT_EQ(s().has_result, 0);
}

TEST_F(ParakeetRun, AbortEndsTheRunBeforeFeatures) {
    PlantedHead p = planted("tdt");
    open(p, "run_abort.gguf");
    // A lambda without captures converts to the plain function pointer the session holds. A
    // non-zero return asks for the abort.
    session->abort_callback = [](void*) { return 1; };
    EXPECT_EQ(run(the_cat()), TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(s().aborted, 1);
    // Empty features and a zero front-end time show that the callback is asked before any audio is
    // processed.
    EXPECT_TRUE(s().features.empty());
    EXPECT_EQ(s().frontend_us, 0);
}

TEST_F(ParakeetRun, BadArgumentsGiveStatusOne) {
    PlantedHead p = planted("ctc");
    open(p, "run_args.gguf");
    const std::vector<float> pcm = the_cat();
    // Called by its qualified name to reach the family's function itself, without the fixture's
    // helper or the C entry. Each line breaks one argument: the session, the samples, the count.
    EXPECT_EQ(transcribe::parakeet::run(nullptr, pcm.data(), 100, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe::parakeet::run(session.get(), nullptr, 100, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe::parakeet::run(session.get(), pcm.data(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST_F(ParakeetRun, GraphRefusalsEndEveryRun) {
    struct Case {
        const char* what;
        uint32_t subsampling, mels;
        const char* message;
    };
    // Both models load without error; the refusal comes only when a run needs the encoder graph.
    // In the second case 100 mel bins leave a remainder of 4 when divided by 8.
    const Case cases[] = {
        {"sub4", 4, 16, "parakeet encoder: unsupported subsampling_factor=4 (only 8 implemented)"},
        {"mels100", 8, 100, "parakeet encoder: n_mels=100 not divisible by subsampling_factor=8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlantedHead p = planted("ctc");
        p.shape.num_mels = static_cast<int>(c.mels);
        // Captures the loop variable by reference, which is fine because open() calls it within
        // the same iteration.
        p.extra_keys = [&c](test_support::GgufWriter& w) {
            w.set_u32("stt.parakeet.encoder.subsampling_factor", c.subsampling);
        };
        open(p, std::string("run_") + c.what + ".gguf");
        // An assertion that fails inside open() does not leave this loop, and the lines below need
        // a session.
        if (!model) continue;
        // Drops what the load has logged, so the message found below must come from the run.
        log.clear();
        EXPECT_EQ(run(the_cat()), TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message));
        EXPECT_EQ(s().has_result, 0);
    }
}

TEST_F(ParakeetRun, PromptFollowsTheRunLanguage) {
    PlantedHead p = planted("tdt");
    p.shape.num_prompts = 2;
    p.extra_keys = [](test_support::GgufWriter& w) {
        // The order matters: without a language the first locale is used.
        w.set_strings("stt.parakeet.prompt.dictionary.locales", {"en-US", "de-DE"});
    };
    open(p, "run_prompt.gguf");
    const std::vector<float> pcm = the_cat();
    auto encoded = [&](const char* language) {
        transcribe_run_params params = params_with(1);
        params.language = language;
        EXPECT_EQ(run(pcm, &params), 0) << (language ? language : "null");
        // Returns a copy, since the next run overwrites the session's encoder output.
        return s().enc_out_host;
    };
    const std::vector<float> by_default = encoded(nullptr);
    EXPECT_EQ(encoded("en-US"), by_default);  // no auto id: the first entry
    // The prompt reaches the encoder output, so another locale must change it even for the same
    // audio.
    EXPECT_NE(encoded("de-DE"), by_default);

    log.clear();
    transcribe_run_params params = params_with(1);
    // Only a full locale is accepted: "de" does not select "de-DE".
    params.language = "de";
    EXPECT_EQ(run(pcm, &params), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "parakeet run: language \"de\" not in prompt dictionary"));
    // The earlier runs produced segments, so this shows that a refused run does not leave an old
    // result behind.
    EXPECT_EQ(transcribe_n_segments(session.get()), 0);
}

}  // namespace

namespace {

// Seeded random audio: tones and noise, so every frame differs.
std::vector<float> noisy(float seconds, uint32_t seed) {
    // The seed also sets the pitch: 500 Hz for seed 1, 1100 Hz for seed 4. Items of equal length
    // thus still differ, and a mix-up between rows of a batch would show.
    std::vector<float> pcm = tone(300.0f + 200.0f * float(seed), seconds, 0.2f);
    const std::vector<float> noise = test_support::random_values(pcm.size(), seed, 0.05f);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] += noise[i];
    return pcm;
}

// Builds the two parallel arrays that run_batch takes. It only borrows the samples, so the vectors
// passed in must outlive it and must not be resized.
struct Batch {
    std::vector<const float*> pcm;
    std::vector<int> lengths;
    explicit Batch(const std::vector<std::vector<float>>& items) {
        for (const auto& item : items) {
            pcm.push_back(item.data());
            lengths.push_back(static_cast<int>(item.size()));
        }
    }
};

std::vector<int32_t> ids_of(const transcribe_session::ResultSet& r) {
    std::vector<int32_t> ids;
    for (const auto& t : r.tokens) ids.push_back(t.id);
    return ids;
}

// A padded batch encodes each item as its own run does, for both
// pre-encoders, and decodes each item's valid frames only.
TEST_F(ParakeetRun, BatchEncodesEachItemAsItsOwnRun) {
    for (const char* style : {"regular", "chunked_limited"}) {
        SCOPED_TRACE(style);
        PlantedHead p("ctc");
        p.shape.d_model = 16;
        p.shape.d_ff = 32;
        p.shape.style = style;
        // Positive pre-encoder biases: padding frames past an item's end are
        // not zero unless masked.
        // Unit norm scales keep the output sensitive to every frame.
        p.encoder_fill = [](const std::string& name, const std::vector<int64_t>& ne) {
            // Biases and norm weights have one dimension, so the first extent is the number of
            // elements.
            const auto n = static_cast<size_t>(ne[0]);
            if (name.starts_with("enc.pre_encode.conv.") && name.ends_with(".bias")) return std::vector<float>(n, 0.2f);
            if (name.find(".norm_") != std::string::npos && name.ends_with(".weight")) {
                return std::vector<float>(n, 1.0f);
            }
            // An empty result leaves the tensor to the fixture's seeded random values.
            return std::vector<float>{};
        };
        if (std::string(style) == "chunked_limited") {
            p.extra_keys = [](test_support::GgufWriter& w) {
                // This style needs a right context of at least 0 to load at all, and the fixture's
                // default of -1 would be rejected.
                w.set_i32("stt.parakeet.encoder.att_context_left", 4);
                w.set_i32("stt.parakeet.encoder.att_context_right", 1);
            };
        }
        open(p, std::string("run_batch_") + style + ".gguf");
        const std::vector<std::vector<float>> items = {noisy(1.0f, 1), noisy(0.55f, 2), noisy(1.0f, 3),
                                                       noisy(0.37f, 4)};
        std::vector<std::vector<float>> single_enc;
        std::vector<transcribe_session::ResultSet> single;
        // The single runs come first and are copied out, because the batches below reuse the
        // session and overwrite its output.
        for (const auto& item : items) {
            ASSERT_EQ(run(item), 0);
            single_enc.push_back(s().enc_out_host);
            single.push_back(s().capture_result(0));
        }
        struct Group {
            std::vector<size_t> members;
        };
        // Equal lengths need no padding masks; unequal ones do.
        for (const Group& group : {Group{{0, 2}}, Group{{0, 1, 2, 3}}}) {
            std::vector<std::vector<float>> chosen;
            for (size_t i : group.members) chosen.push_back(items[i]);
            // Points into chosen, which therefore stays in scope until the batch has run.
            Batch batch(chosen);
            // Emptied first, so that the count checked below belongs to this call alone.
            s().results.clear();
            ASSERT_EQ(run_batch(session.get(), batch.pcm.data(), batch.lengths.data(),
                                static_cast<int>(chosen.size()), nullptr),
                      0);
            ASSERT_EQ(s().results.size(), chosen.size());
            const size_t d = static_cast<size_t>(p.shape.d_model);
            // Every item takes up as much room as the longest one. If that were 13 frames of width
            // 16, the stride would be 208 and item 2 would start at 416.
            const size_t stride = s().enc_out_host.size() / chosen.size();
            for (size_t k = 0; k < chosen.size(); ++k) {
                const size_t i = group.members[k];
                SCOPED_TRACE(testing::Message() << "item " << i << " of " << chosen.size());
                const std::vector<float>& want = single_enc[i];
                // A shorter item fills only the front of its slot; the rest is padding and is not
                // compared.
                ASSERT_LE(want.size(), stride);
                double worst = 0;
                for (size_t e = 0; e < want.size(); ++e) {
                    const double got = s().enc_out_host[k * stride + e];
                    // Adding one makes the limit absolute near zero and relative for large values:
                    // around 0 a difference of 1e-5 passes, around 99 one of 1e-3. Exact equality
                    // is not asked for, as rounding may differ when items are computed together.
                    worst = std::max(worst, std::fabs(got - want[e]) / (1.0 + std::fabs(want[e])));
                }
                EXPECT_LE(worst, 1e-5) << "frames " << want.size() / d;
                const auto& r = s().results[k];
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.text, single[i].text);
                EXPECT_EQ(ids_of(r), ids_of(single[i]));
                ASSERT_EQ(r.tokens.size(), single[i].tokens.size());
                // The end times would move if decoding ran on into the padding.
                for (size_t t = 0; t < r.tokens.size(); ++t) EXPECT_EQ(r.tokens[t].t1_ms, single[i].tokens[t].t1_ms);
            }
        }
    }
}

TEST_F(ParakeetRun, BatchWithABadItemRunsItemByItem) {
    PlantedHead p = planted("ctc");
    open(p, "run_batch_fallback.gguf");
    const std::vector<std::vector<float>> items = {the_cat(), tone(k_cat_hz, 0.3f), the_cat()};
    Batch batch(items);
    // A length of 0 makes only this item invalid. The call as a whole still returns 0, and the
    // error goes into the item's own result, so results keep the order and number of the inputs.
    batch.lengths[1] = 0;
    s().results.clear();
    ASSERT_EQ(run_batch(session.get(), batch.pcm.data(), batch.lengths.data(), 3, nullptr), 0);
    ASSERT_EQ(s().results.size(), 3u);
    EXPECT_EQ(s().results[0].text, "the cat");
    EXPECT_EQ(s().results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(s().results[1].has_result);
    EXPECT_EQ(s().results[2].text, "the cat");
    EXPECT_EQ(s().results[2].tokens.size(), 2u);

    // An abort between items ends the call.
    s().results.clear();
    // Stays set for the rest of the test. The argument errors expected further down therefore also
    // show that arguments are checked before the callback is asked.
    session->abort_callback = [](void*) { return 1; };
    EXPECT_EQ(run_batch(session.get(), batch.pcm.data(), batch.lengths.data(), 3, nullptr), TRANSCRIBE_ERR_ABORTED);
    // An aborted call adds no results, not even for the first item.
    EXPECT_TRUE(s().results.empty());

    const int n = 10;
    EXPECT_EQ(run_batch(session.get(), nullptr, &n, 1, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(run_batch(session.get(), batch.pcm.data(), batch.lengths.data(), 0, nullptr),
              TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace

namespace {

// Sessions of one model run at once, each on its own CPU back end and pool.
TEST_F(ParakeetRun, SessionsOfOneModelRunConcurrently) {
    PlantedHead p = planted("tdt");
    open(p, "run_sessions.gguf");
    const std::vector<float> pcm = the_cat();
    ASSERT_EQ(run(pcm), 0);
    // A copy from a run on its own, as the measure for the concurrent runs.
    const std::vector<float> want = s().enc_out_host;
    // A local, so it is freed before the fixture's model. Two threads against one in the fixture's
    // session lets the test tell the pools apart.
    const parakeet_test::SessionPtr other = parakeet_test::open_session(model.get(), 2);
    ASSERT_NE(other, nullptr);
    auto& two = *static_cast<ParakeetSession*>(other.get());
    for (int round = 0; round < 3; ++round) {
        // Starts as an error, so the check passes only if the worker has stored a success. It is
        // read after join(), so the two threads never touch it at once.
        transcribe_status a = TRANSCRIBE_ERR_INVALID_ARGUMENT;
        std::thread worker([&] { a = transcribe_run(other.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr); });
        // An EXPECT, not an ASSERT: returning here before join() would destroy a running
        // std::thread, which ends the whole process.
        EXPECT_EQ(run(pcm), 0);
        worker.join();
        EXPECT_EQ(a, 0);
        EXPECT_EQ(s().enc_out_host, want) << round;
        // Compared exactly, so neither the thread count nor the other session may change a single
        // bit of the encoder output.
        EXPECT_EQ(two.enc_out_host, want) << round;
        EXPECT_STREQ(transcribe_full_text(other.get()), "the cat");
    }
    EXPECT_EQ(s().cpu.pool_threads(), 1);
    // The pool is capped by the machine: a request for 2 on a single hardware thread gives 1.
    EXPECT_EQ(two.cpu.pool_threads(), std::min(2, transcribe::hardware_threads()));
    ASSERT_NE(s().cpu.backend(), nullptr);
    EXPECT_NE(s().cpu.backend(), two.cpu.backend());
    const auto& m = *static_cast<const ParakeetModel*>(model.get());
    // The session's back end is not one of the model's own either, so running a session does not
    // occupy anything that the model shares.
    for (ggml_backend_t b : m.plan.backends) EXPECT_NE(b, s().cpu.backend());
}

}  // namespace
