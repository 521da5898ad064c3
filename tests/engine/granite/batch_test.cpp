// The granite speech batched run: batched texts against single runs on the
// planted chain, rows that keep their own audio on a random decoder, the
// word timestamps of the planted tags, per-utterance statuses (empty, too
// short, too long, truncated), the serial path and its rules, abort, the
// batched cache's reuse and the batched graphs' refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/granite/harness.h"
#include "models/granite/granite.h"
#include "support/batch_paths.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "transcribe.h"

// A named namespace: batched builds put other families' tests beside this file.
namespace granite_batch_test {

using granite_harness::k_space;
using granite_harness::k_tagged;
using granite_harness::Planted;
using granite_harness::planted_model;
using granite_harness::run_params;
using granite_harness::session;
using granite_harness::tone;
using test_support::LogCapture;
using test_support::ModelPtr;
using test_support::ScopedEnv;
using test_support::SessionPtr;
using transcribe::granite::GraniteSession;
namespace gr = transcribe::granite;

using Results = std::vector<transcribe_session::ResultSet>;

// Owns the samples and lends them out as the plain pointer and count arrays that run_batch takes,
// index i of both belonging to utterance i. The pointers aim into audio, so a copied Batch would
// still point at the samples of its source; the tests pass or build it in place instead.
struct Batch {
    std::vector<std::vector<float>> audio;
    std::vector<const float*> pointers;
    std::vector<int> counts;

    // A length of 0 is a null pointer with no samples.
    explicit Batch(const std::vector<int>& lengths) {
        for (int n : lengths) audio.push_back(tone(n));
        for (size_t i = 0; i < lengths.size(); ++i) {
            // data() of an empty vector may or may not be null, so the null pointer is set
            // explicitly. With {0, 8000} the arrays become {null, samples} and {0, 8000}.
            pointers.push_back(lengths[i] > 0 ? audio[i].data() : nullptr);
            counts.push_back(lengths[i]);
        }
    }
    // Calls the family's run_batch directly, checks the status of the whole call against expected
    // and returns a copy of the stored results. The copy lets a test hold the results of one run
    // while the same session runs again, and lets a temporary Batch be used.
    Results run(transcribe_session* s, const transcribe_run_params& p = run_params(),
                transcribe_status expected = TRANSCRIBE_OK) const {
        // Several tests run more than one batch on a session and check the number of results;
        // clearing here makes that number count this run alone.
        s->results.clear();
        EXPECT_EQ(gr::run_batch(s, pointers.data(), counts.data(), static_cast<int>(counts.size()), &p), expected);
        return s->results;
    }
};

// What a single run leaves in the session, in the stored result's form.
transcribe_session::ResultSet single(transcribe_session* s, const std::vector<float>& pcm,
                                     const transcribe_run_params& p = run_params()) {
    // The status is not checked here but handed to capture_result, so a refused run also yields a
    // set whose status can be compared with the batched one.
    const transcribe_status st = transcribe_run(s, pcm.data(), static_cast<int>(pcm.size()), &p);
    return s->capture_result(st);
}

// Packs text and both times into one string, such as "hello@0-450", so one vector comparison
// checks the words, their times, their count and their order.
std::vector<std::string> words_of(const transcribe_session::ResultSet& r) {
    std::vector<std::string> out;
    for (const auto& w : r.words) out.push_back(w.text + "@" + std::to_string(w.t0_ms) + "-" + std::to_string(w.t1_ms));
    return out;
}

// rfind with start position 0 can match at the beginning of the line and nowhere else, which makes
// this a prefix test. The level must be equal too; a more severe line does not count.
bool starts_a_line(const LogCapture& log, transcribe_log_level level, const std::string& prefix) {
    for (const auto& [at, text] : log.lines()) {
        if (at == level && text.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// The cast is unchecked, so the session must come from a granite model. It opens up kv_batched,
// whose tensor k the tests use as the sign of the path taken: null means that no batched cache was
// made in this session.
const GraniteSession& granite(const SessionPtr& s) { return *static_cast<const GraniteSession*>(s.get()); }

// Two halves guard against different errors. The planted weights give a known text to compare with
// the single runs, but the same one whatever the audio, so rows that mix up their audio would go
// unseen there. The random decoder covers that with texts that depend on the audio.
TEST(GraniteBatch, BatchedTextsEqualSingleRuns) {
    // The planted chain wins every step by a clear margin (4 against 1), so
    // the two paths' rounding cannot part them; the encoder stays random.
    const Batch batch({3000, 9000, 5000});
    {
        const ModelPtr model = planted_model(Planted{}, k_tagged, "granite_batch_planted.gguf");
        const SessionPtr s = session(model.get());
        Results want;
        for (const auto& pcm : batch.audio) {
            want.push_back(single(s.get(), pcm));
            // Two empty texts would compare equal below and prove nothing.
            ASSERT_FALSE(want.back().text.empty());
        }
        const Results got = batch.run(s.get());
        ASSERT_EQ(got.size(), 3u);
        EXPECT_NE(granite(s).kv_batched.k, nullptr);  // the batched path ran
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].text, want[i].text);
            EXPECT_EQ(got[i].status, want[i].status);
            ASSERT_EQ(got[i].segments.size(), 1u);
            // The segment spans the row's own audio at 16 samples a millisecond, with the fraction
            // dropped: 3000 / 16 = 187.5 gives 187, 9000 gives 562 and 5000 gives 312. A row
            // padded to the longest one would show 562 here.
            EXPECT_EQ(got[i].segments[0].t1_ms, std::vector<int64_t>({187, 562, 312})[i]);
        }
        EXPECT_EQ(got[0].encode_us, got[2].encode_us);  // the batch's times, shared
    }
    // Random weights: each row's text follows its own audio, so rows do not
    // share their audio (texts this far apart no rounding makes equal).
    test_support::GraniteShape shape;
    shape.dec_layers = 2;
    // Four query heads over two key/value heads make the batched path run grouped-query attention,
    // two query heads sharing each key/value head.
    shape.dec_heads = 4;
    shape.dec_kv_heads = 2;
    const ModelPtr model = granite_harness::load_file(shape, {}, "granite_batch_random.gguf");
    const SessionPtr s = session(model.get());
    const Results got = batch.run(s.get());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(granite(s).kv_batched.k, nullptr);
    EXPECT_NE(got[0].text, got[1].text);
}

// The tags count hundredths of a second: [T:45] after "hello" ends that word at 450 ms and [T:82]
// ends "world" at 820 ms. A word begins where the one before it ended, the first at 0.
TEST(GraniteBatch, WordTimestampsAsTheSingleRun) {
    const Planted p;
    const ModelPtr model = planted_model(p, k_tagged, "granite_batch_tags.gguf");
    const SessionPtr s = session(model.get());
    const transcribe_run_params timed = run_params(TRANSCRIBE_TASK_TRANSCRIBE, TRANSCRIBE_TIMESTAMPS_WORD);
    // The second row lasts 500 ms, yet its last word is expected to end at 820 ms: tag times are
    // taken as they stand and not cut to the length of the audio.
    const Batch batch({16000, 8000});
    const transcribe_session::ResultSet alone = single(s.get(), batch.audio[0], timed);
    const Results got = batch.run(s.get(), timed);
    ASSERT_EQ(got.size(), 2u);
    for (const auto& r : got) {
        EXPECT_EQ(r.status, TRANSCRIBE_OK);
        EXPECT_EQ(r.text, "hello world");
        EXPECT_EQ(r.timestamp_kind, TRANSCRIBE_TIMESTAMPS_WORD);
        EXPECT_EQ(words_of(r), (std::vector<std::string>{"hello@0-450", "world@450-820"}));
        ASSERT_EQ(r.segments.size(), 1u);
        EXPECT_EQ(r.segments[0].text, "hello world");
        EXPECT_EQ(r.segments[0].t0_ms, 0);
        // With word timestamps the segment ends with its last word, neither at the 1000 ms of the
        // first audio nor at the 500 ms of the second.
        EXPECT_EQ(r.segments[0].t1_ms, 820);
        EXPECT_EQ(r.segments[0].n_words, 2);
    }
    EXPECT_EQ(words_of(got[0]), words_of(alone));
    EXPECT_EQ(got[0].text, alone.text);

    // Without the request the tags stay in the text and one segment spans the audio.
    const Results plain = batch.run(s.get());
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[1].text, "hello [T:45] world [T:82]");
    EXPECT_EQ(plain[1].timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_TRUE(plain[1].words.empty());
    ASSERT_EQ(plain[1].segments.size(), 1u);
    EXPECT_EQ(plain[1].segments[0].t1_ms, 500);
}

// A failing utterance must not fail the call nor shift its neighbours. The good rows 1 and 4 sit
// between failing ones, so a result stored under its place among the decoded rows, and not under
// the caller's index, would land on the wrong entry.
TEST(GraniteBatch, EachUtteranceKeepsItsOwnStatus) {
    const Planted p;
    const ModelPtr model = planted_model(p, {"hello", "<|end_of_text|>"}, "granite_batch_status.gguf");
    // About 126 audio tokens a second: 8000 samples fit 700 positions, 64000 do not.
    const SessionPtr s = session(model.get(), 700);
    const Batch batch({0, 8000, 64000, 40, 4000});
    // Run before the capture starts, so that its log lines stay out of the ones examined below.
    const transcribe_session::ResultSet short_alone = single(s.get(), batch.audio[3]);
    LogCapture log;
    const Results r = batch.run(s.get());
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // The refused utterance still takes up its entry in the results, which keeps the indices in
    // step with the input; the flag tells that there is nothing to read in it.
    EXPECT_EQ(r[0].has_result, 0);
    EXPECT_EQ(r[1].status, TRANSCRIBE_OK);
    EXPECT_EQ(r[1].text, "hello");
    EXPECT_EQ(r[2].status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
    EXPECT_TRUE(r[2].segments.empty());
    EXPECT_NE(r[3].status, TRANSCRIBE_OK);  // one stacked frame: refused as the single run does
    EXPECT_EQ(r[3].status, short_alone.status);
    EXPECT_EQ(r[4].text, "hello");
    // 4000 samples are 250 ms. Row 1 would give 500, so this also shows that the row kept its own
    // length.
    EXPECT_EQ(r[4].segments.at(0).t1_ms, 250);
    // The message has to name the utterance by its index in the caller's batch, which is 2,
    // although fewer rows are decoded. What follows the dash is left open.
    EXPECT_TRUE(starts_a_line(log, TRANSCRIBE_LOG_ERROR, "granite run_batch: utterance 2 input too long \xE2\x80\x94 "));
    // Rows decoded together report the one decode time of their batch.
    EXPECT_EQ(r[1].decode_us, r[4].decode_us);

    // Every utterance too long: one 17 each and no batched cache.
    const SessionPtr tight = session(model.get(), 400);
    const Results all_long = Batch({64000, 64000}).run(tight.get());
    ASSERT_EQ(all_long.size(), 2u);
    for (const auto& one : all_long) EXPECT_EQ(one.status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
    EXPECT_EQ(granite(tight).kv_batched.k, nullptr);
}

TEST(GraniteBatch, TruncatedKeepsItsTextBatchedNotSerially) {
    const Planted p;
    // The extra link leads from " again" back to "hello", so the chain never reaches an end token
    // and decoding stops at the token limit.
    const ModelPtr model = planted_model(p, {"hello", k_space + "again"}, "granite_batch_loop.gguf",
                                         {{k_space + "again", "hello"}});
    std::string expected;
    // One round is two tokens, so 128 rounds make the 256 tokens of the limit. "hello" carries no
    // leading space, hence "hello againhello again" at the joins.
    for (int i = 0; i < 128; ++i) expected += "hello again";
    const Batch batch({8000, 4000});
    {
        const SessionPtr s = session(model.get());
        const transcribe_session::ResultSet alone = single(s.get(), batch.audio[0]);
        EXPECT_EQ(alone.text, expected);
        LogCapture log;
        const Results r = batch.run(s.get());
        ASSERT_EQ(r.size(), 2u);
        for (const auto& one : r) {
            EXPECT_EQ(one.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
            EXPECT_EQ(one.text, expected);  // 256 tokens, as the single run keeps
        }
        // Besides the status of each row, the session's own flag reports the cut.
        EXPECT_EQ(s->truncated, 1);
        EXPECT_TRUE(starts_a_line(log, TRANSCRIBE_LOG_WARN, "granite run_batch: utterance 1 output truncated at 256 tokens"));
    }
    {
        // Without flash attention the batch takes the serial path. The variable is set before the
        // session is made and stays set until the block ends, so it covers both the creation and
        // the run.
        ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", "1");
        const SessionPtr s = session(model.get());
        const Results r = batch.run(s.get());
        ASSERT_EQ(r.size(), 2u);
        for (const auto& one : r) {
            EXPECT_EQ(one.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
            // Serially a truncated row is stored with its status but without text, unlike the
            // batched rows and the single run above. Callers can therefore not count on partial
            // text along with this status.
            EXPECT_EQ(one.text, "");
        }
    }
}

// The boundary case of the truncation check: the answer fills the 256 tokens exactly and the end
// token would be the 257th. Reaching the limit must not be reported as a cut when the model's next
// choice is the end.
TEST(GraniteBatch, AnAnswerOfTheWholeBudgetThenTheEndIsNotCut) {
    // 256 distinct plain pieces after the prompt's ':', then the end.
    const Planted p;
    const test_support::PlantedVocab& vocab = p.shape.planted;
    std::vector<int32_t> path;
    for (int32_t id = 0; id < vocab.size() && path.size() < 256; ++id) {
        // The planted chain picks the next token from the current one, so an id may occur once: a
        // repeated id would need two successors. The ':' is left out because it is the link on
        // which the chain starts.
        if (vocab.types[size_t(id)] == 1 && id != p.id(":")) path.push_back(id);
    }
    // Fails here if the vocabulary is too small, since a shorter path would end below the limit
    // and miss the case.
    ASSERT_EQ(path.size(), 256u);
    path.push_back(vocab.eos_id);
    const ModelPtr model = granite_harness::load_file(
        p.shape, test_support::granite_planted_fill(p.shape, test_support::chain(p.id(":"), path)),
        "granite_batch_budget.gguf");
    const SessionPtr s = session(model.get());
    const Batch batch({8000, 4000});
    const transcribe_session::ResultSet alone = single(s.get(), batch.audio[0]);
    EXPECT_EQ(alone.status, TRANSCRIBE_OK);
    const Results r = batch.run(s.get());
    ASSERT_EQ(r.size(), 2u);
    for (const auto& one : r) {
        EXPECT_EQ(one.status, TRANSCRIBE_OK);
        EXPECT_EQ(one.text, alone.text);
    }
    EXPECT_EQ(s->truncated, 0);
}

// Runs the same small batch under the conditions that for_each_batch_path sets up and checks two
// things: the results do not depend on the path, and the path is the one the case names.
TEST(GraniteBatch, PathChoice) {
    const Planted p;
    const ModelPtr model = planted_model(p, {"hello", "<|end_of_text|>"}, "granite_batch_paths.gguf");
    test_support::for_each_batch_path("granite-batch-dumps", [&](const test_support::BatchPathCase& c) {
        SCOPED_TRACE(c.label);
        // A new session for each case, since a batched cache left by an earlier case would hide a
        // serial run from the last check.
        const SessionPtr s = session(model.get());
        std::vector<int> lengths = {8000, 4000};
        // c.n counts the utterances with audio: 1 gives {8000}, 2 gives {8000, 4000} and then the
        // empty one, three results in all.
        lengths.resize(size_t(c.n));
        if (c.n > 1) lengths.push_back(0);  // an empty one among them
        const Results r = Batch(lengths).run(s.get());
        ASSERT_EQ(r.size(), lengths.size());
        for (size_t i = 0; i < r.size(); ++i) {
            EXPECT_EQ(r[i].status, lengths[i] > 0 ? TRANSCRIBE_OK : TRANSCRIBE_ERR_INVALID_ARGUMENT);
            EXPECT_EQ(r[i].text, lengths[i] > 0 ? "hello" : "");
        }
        EXPECT_EQ(granite(s).kv_batched.k == nullptr, c.serial);
    });
}

// Counts its calls through the user pointer: the first returns 0 and lets the run go on, the
// second and later ones return 1.
int abort_second(void* calls) { return ++*static_cast<int*>(calls) >= 2 ? 1 : 0; }

// Both paths must return the aborted status and set the session's flag, but they differ in what
// they leave: the serial path stores utterance by utterance, the batched path stores nothing when
// it stops this early.
TEST(GraniteBatch, AbortBeforeTheSecondUtterance) {
    const Planted p;
    const ModelPtr model = planted_model(p, {"hello", "<|end_of_text|>"}, "granite_batch_abort.gguf");
    for (bool serial : {false, true}) {
        SCOPED_TRACE(serial ? "serial" : "batched");
        // In the batched pass another variable takes the value, so that one scoped object serves
        // both passes.
        ScopedEnv no_flash(serial ? "TRANSCRIBE_NO_FLASH" : "TILOMA_UNUSED", "1");
        const SessionPtr s = session(model.get());
        int calls = 0;
        s->abort_callback = abort_second;
        s->abort_user_data = &calls;
        const Results r = Batch({8000, 8000, 8000}).run(s.get(), run_params(), TRANSCRIBE_ERR_ABORTED);
        EXPECT_EQ(s->aborted, 1);
        EXPECT_EQ(r.size(), serial ? 1u : 0u);  // serially the first is stored before the ask
    }
}

TEST(GraniteBatch, TheBatchedCacheIsKeptForTheSameShape) {
    const Planted p;
    const ModelPtr model = planted_model(p, {"hello", "<|end_of_text|>"}, "granite_batch_cache.gguf");
    const SessionPtr s = session(model.get());
    // A reference to the session's member, so the checks below see what each later run makes of
    // the cache.
    const auto& kv = granite(s).kv_batched;
    const Batch two({8000, 4000});
    two.run(s.get());
    const ggml_tensor* first = kv.k;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(kv.n_seq, 2);
    EXPECT_EQ(kv.n_ctx, 1024);
    two.run(s.get());
    // The same tensor pointer shows that the cache was kept, where a rebuilt one of equal shape
    // would pass a check of its sizes alone.
    EXPECT_EQ(kv.k, first);  // same batch size and window: kept

    const Results three = Batch({8000, 4000, 4000}).run(s.get());
    EXPECT_EQ(kv.n_seq, 3);
    for (const auto& r : three) EXPECT_EQ(r.text, "hello");
    // About 800 audio tokens: the window grows to 2048 positions.
    const Results longer = Batch({104000, 4000, 4000}).run(s.get());
    EXPECT_EQ(kv.n_seq, 3);
    EXPECT_EQ(kv.n_ctx, 2048);
    for (const auto& r : longer) EXPECT_EQ(r.text, "hello");
}

// The cache is made for 64 positions and 2 rows. Each refused case changes one value of the
// fitting one, so a refusal can be traced to that value.
TEST(GraniteBatch, BatchedGraphsRefuseWhatDoesNotFit) {
    const Planted p;
    const ModelPtr model = planted_model(p, {"hello", "<|end_of_text|>"}, "granite_batch_graphs.gguf");
    const auto& m = *static_cast<const gr::GraniteModel*>(model.get());
    const auto& h = m.hparams;
    transcribe::causal_lm::KvCache cache;
    ASSERT_TRUE(transcribe::causal_lm::kv_init_batched(cache, m.plan.primary, 64, h.dec_n_kv_heads, h.dec_head_dim,
                                                       h.dec_n_layers, 2, GGML_TYPE_F16));
    // The last field is no_alloc: the context holds tensor and graph descriptions without data,
    // which is enough because the graphs are built here and not computed.
    ggml_init_params params = {size_t(16) << 20, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    struct Case {
        const char* label;
        int positions, B;
        bool flash;
        bool built;
    };
    const Case cases[] = {
        {"fits", 64, 2, true, true},     {"no flash", 64, 2, false, false}, {"other batch size", 64, 3, true, false},
        {"past the cache", 65, 2, true, false}, {"no positions", 0, 2, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new capture for each case keeps the error lines of an earlier refusal out of the
        // checks below.
        LogCapture log;
        const bool prefill =
            gr::build_prefill_graph_batched(ctx, m.weights, h, cache, c.positions, c.B, c.flash).graph != nullptr;
        const bool step =
            gr::build_step_graph_batched(ctx, m.weights, h, cache, c.positions, c.B, c.flash).io.graph != nullptr;
        // These stay EXPECT: a failing ASSERT would return from the test before ggml_free and leak
        // the context.
        EXPECT_EQ(prefill, c.built);
        EXPECT_EQ(step, c.built);
        // Holds in both directions: a refusal must log its line and the fitting case must log
        // neither.
        EXPECT_EQ(log.has(TRANSCRIBE_LOG_ERROR, "granite prefill(batched): invalid arg"), !c.built);
        EXPECT_EQ(log.has(TRANSCRIBE_LOG_ERROR, "granite step(batched): invalid arg"), !c.built);
    }
    ggml_free(ctx);
}

}  // namespace granite_batch_test
