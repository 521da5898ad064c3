// End-to-end tests of the sensevoice family on small models whose weights are
// planted so that known tones decode to known tokens.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/weights.h"
#include "models/sensevoice/sensevoice.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/sensevoice_fixture.h"
#include "support/sensevoice_planted.h"
#include "transcribe.h"

namespace {

using test_support::LogCapture;
using test_support::PlantedModel;
using test_support::SenseVoiceShape;
using test_support::concat;
using test_support::token_index;
using test_support::tone;

// Holds one model and one session per test. A test adjusts a PlantedModel, calls open, then run,
// and reads the results through the public getters or by casting the session to SenseVoiceSession.
// The log capture is a member, so it is already active while the model loads and is still there
// when TearDown frees everything.
class SenseVoice : public ::testing::Test {
protected:
    // The model file is written here, so changes to planted must be made before this call to have
    // an effect.
    void open(PlantedModel& planted, const std::string& name = "planted.gguf") {
        path = planted.write(name);
        ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), 0);
        transcribe_session_params params;
        transcribe_session_params_init(&params);
        params.n_threads = 1;  // tests run side by side; spinning thread pools would crowd each other
        ASSERT_EQ(transcribe_session_init(model, &params, &session), 0);
    }
    // The session was created from the model and has to go first.
    void TearDown() override {
        transcribe_session_free(session);
        transcribe_model_free(model);
    }
    transcribe_status run(const std::vector<float>& pcm, const transcribe_run_params* params = nullptr) {
        return transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), params);
    }
    // Copies each text into a string, so a list taken from one run can still be compared after the
    // session has run again. Errors use EXPECT because the function returns a value.
    std::vector<std::string> token_texts() const {
        std::vector<std::string> out;
        for (int i = 0; i < transcribe_n_tokens(session); ++i) {
            transcribe_token t;
            transcribe_token_init(&t);
            EXPECT_EQ(transcribe_get_token(session, i, &t), 0);
            out.emplace_back(t.text);
        }
        return out;
    }

    LogCapture log;
    std::string path;
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
};

TEST_F(SenseVoice, TonesDecodeToKnownText) {
    PlantedModel planted;
    open(planted);
    // The planted weights turn 400 Hz into the token for a and 2500 Hz into the one for b. The
    // frames of a half-second tone share one best token, which the decode collapses to a single
    // output.
    const std::vector<float> pcm = concat(tone(400.0f, 0.5f), tone(2500.0f, 0.5f));
    ASSERT_EQ(run(pcm), 0);
    EXPECT_STREQ(transcribe_full_text(session), "a b");
    EXPECT_STREQ(transcribe_detected_language(session), "en");
    EXPECT_EQ(transcribe_returned_timestamp_kind(session), 0);
    // The four query rows come first, so the tags always lead the token list. They are left out of
    // the full text, where the leading space of " a" is trimmed as well, giving "a b".
    const std::vector<std::string> expected = {"<|en|>", "<|EVT|>", "<|EMO|>", "<|woitn|>", " a", " b"};
    EXPECT_EQ(token_texts(), expected);

    ASSERT_EQ(transcribe_n_segments(session), 1);
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(session, 0, &seg), 0);
    EXPECT_STREQ(seg.text, "a b");
    EXPECT_EQ(seg.t0_ms, 0);
    // The one segment spans the whole input, 0.5 s + 0.5 s = 1000 ms. Its 6 tokens are the 4 tags
    // and the 2 spoken ones.
    EXPECT_EQ(seg.t1_ms, 1000);
    EXPECT_EQ(seg.n_tokens, 6);
    EXPECT_EQ(transcribe_n_words(session), 0);

    transcribe_token tok;
    transcribe_token_init(&tok);
    // Index 4 is the first token after the four tags.
    ASSERT_EQ(transcribe_get_token(session, 4, &tok), 0);
    // The literal is split because a hex escape takes in every hex digit that follows, and a is
    // one: "\x81a" would be read as a single escape. The vocabulary entry holds the word mark
    // U+2581, which the token text shows as a space.
    EXPECT_EQ(tok.id, token_index(planted.shape, "\xE2\x96\x81" "a"));
    // Without timestamps there are no words to point to, so the index is -1 and the token times
    // stay 0.
    EXPECT_EQ(tok.word_index, -1);
    EXPECT_EQ(tok.t1_ms, 0);

    transcribe_timings timings;
    transcribe_timings_init(&timings);
    ASSERT_EQ(transcribe_get_timings(session, &timings), 0);
    EXPECT_GT(timings.load_ms, 0.0f);
    EXPECT_GT(timings.encode_ms, 0.0f);
}

TEST_F(SenseVoice, LanguageAndNormalisationRows) {
    PlantedModel planted;
    open(planted);
    const std::vector<float> pcm = tone(400.0f, 0.6f);
    struct Case {
        const char* language;
        int32_t itn;
        const char* first;
        const char* textnorm;
        const char* detected;
    };
    // itn values 0 and 1 both select the woitn row and only 2 selects withitn. The ja row is
    // planted to answer with the ko tag, so the expected token differs from the request and shows
    // that the tag comes from the model's output.
    const Case cases[] = {
        {nullptr, 0, "<|en|>", "<|woitn|>", "en"},
        {"auto", 1, "<|en|>", "<|woitn|>", "en"},
        {"", 2, "<|en|>", "<|withitn|>", "en"},
        {"zh", 0, "<|zh|>", "<|woitn|>", ""},
        {"ja", 0, "<|ko|>", "<|woitn|>", ""},  // forced language never echoed
        {"yue", 2, "<|yue|>", "<|withitn|>", ""},
        {"fr", 0, "<|en|>", "<|woitn|>", "en"},  // unknown: auto row, but no detection
    };
    for (const Case& c : cases) {
        // The parameters are initialised afresh for each case, so no language or itn value carries
        // over.
        transcribe_run_params params;
        transcribe_run_params_init(&params);
        params.language = c.language;
        params.itn = c.itn;
        ASSERT_EQ(run(pcm, &params), 0) << (c.language ? c.language : "null");
        const std::vector<std::string> tokens = token_texts();
        // Stops the test before the fixed positions 0 (language) and 3 (text normalisation) are
        // read from a list that is too short.
        ASSERT_GE(tokens.size(), 4u);
        EXPECT_EQ(tokens[0], c.first) << (c.language ? c.language : "null");
        EXPECT_EQ(tokens[3], c.textnorm) << c.itn;
        // Any name other than "auto" counts as forced, even one that is not known. For "fr" the
        // run falls back to the auto row and emits the en tag, yet the reported language is empty,
        // so the detected column matters only for the unforced cases.
        const bool forced = c.language != nullptr && *c.language != '\0' && std::string(c.language) != "auto";
        EXPECT_STREQ(transcribe_detected_language(session), forced ? "" : c.detected);
        EXPECT_STREQ(transcribe_full_text(session), "a");
    }
}

TEST_F(SenseVoice, KeepSpecialsPutsTheTagsInTheText) {
    PlantedModel planted;
    open(planted);
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    params.keep_specials = 1;
    ASSERT_EQ(run(concat(tone(400.0f, 0.5f), tone(2500.0f, 0.5f)), &params), 0);
    // The tags are joined without separators. The space before a survives here because it is no
    // longer at the start of the text.
    EXPECT_STREQ(transcribe_full_text(session), "<|en|><|EVT|><|EMO|><|woitn|> a b");
}

TEST_F(SenseVoice, NoSpeechTagIsNotALanguage) {
    PlantedModel planted;
    // Changes what the first query row answers. A run without a language uses that row, so the tag
    // arrives where a detected language would be. It stays in the token list but must not be
    // reported as a language.
    planted.query_output[0] = "<|nospeech|>";
    open(planted);
    ASSERT_EQ(run(tone(400.0f, 0.5f)), 0);
    EXPECT_STREQ(transcribe_detected_language(session), "");
    EXPECT_EQ(token_texts().front(), "<|nospeech|>");
}

TEST_F(SenseVoice, AllBlankGivesNoResult) {
    PlantedModel planted;
    planted.all_blank = true;
    open(planted);
    // Finding nothing to emit is a success: the status is 0, there is no segment at all instead of
    // an empty one, and the text is an empty string, not null.
    ASSERT_EQ(run(tone(400.0f, 0.5f)), 0);
    EXPECT_EQ(transcribe_n_tokens(session), 0);
    EXPECT_EQ(transcribe_n_segments(session), 0);
    EXPECT_STREQ(transcribe_full_text(session), "");
}

TEST_F(SenseVoice, ShortAndLongInput) {
    PlantedModel planted;
    open(planted);
    // 300 samples are 18.75 ms at 16 kHz, too short for a single feature frame, so the run is
    // refused with status 1.
    const std::vector<float> short_pcm(300, 0.1f);
    EXPECT_EQ(run(short_pcm), 1);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                        "sensevoice run: input too short for kaldi fbank (n_samples=300 \xE2\x86\x92 T_lfr=0)"));

    // One second past the 30 s window brings a warning only; the audio is still decoded in full.
    const std::vector<float> long_pcm = tone(400.0f, 31.0f, 0.1f);
    EXPECT_EQ(run(long_pcm), 0);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN,
                        "sensevoice run: audio is 31.0 s, beyond the ~30 s window this model was trained on; "
                        "accuracy may degrade and memory use grows quadratically. Split long audio into <=30 s "
                        "segments (e.g. with VAD). See transcribe_capabilities.max_audio_ms."));
    // However long the tone lasts, its frames repeat one best token, so the text stays a single a.
    EXPECT_STREQ(transcribe_full_text(session), "a");
}

TEST_F(SenseVoice, AbortCallback) {
    PlantedModel planted;
    open(planted);
    // A lambda without captures converts to the plain function pointer the session holds. It
    // returns nonzero every time, so the run stops at the first poll.
    session->abort_callback = [](void*) { return 1; };
    EXPECT_EQ(run(tone(400.0f, 0.5f)), 13);
    EXPECT_EQ(session->aborted, 1);
}

TEST_F(SenseVoice, BatchEqualsSingleRuns) {
    PlantedModel planted;
    open(planted);
    // The items last 1.0 s, 0.4 s and 1.3 s, so the first two are padded to the length of the
    // third in the batch. Padding that leaked into the encoder would show up as a different text
    // or token list.
    const std::vector<std::vector<float>> items = {
        concat(tone(400.0f, 0.5f), tone(2500.0f, 0.5f)),
        tone(2500.0f, 0.4f),
        concat(tone(2500.0f, 0.6f), tone(400.0f, 0.7f)),
    };
    std::vector<std::string> single_texts;
    std::vector<std::vector<std::string>> single_tokens;
    // The single runs come first and their results are copied out, because the batch below uses
    // the same session.
    for (const auto& item : items) {
        ASSERT_EQ(run(item), 0);
        single_texts.emplace_back(transcribe_full_text(session));
        single_tokens.push_back(token_texts());
    }
    std::vector<const float*> pcm;
    std::vector<int> lengths;
    for (const auto& item : items) {
        pcm.push_back(item.data());
        lengths.push_back(static_cast<int>(item.size()));
    }
    auto* s = static_cast<transcribe::sensevoice::SenseVoiceSession*>(session);
    // Removes the result of the last single run, so the size check below counts batch items only.
    s->results.clear();
    ASSERT_EQ(transcribe::sensevoice::run_batch(session, pcm.data(), lengths.data(), 3, nullptr), 0);
    ASSERT_EQ(s->results.size(), 3u);
    for (size_t i = 0; i < items.size(); ++i) {
        const auto& r = s->results[i];
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.text, single_texts[i]) << i;
        std::vector<std::string> texts;
        for (const auto& t : r.tokens) texts.push_back(t.text);
        EXPECT_EQ(texts, single_tokens[i]) << i;
    }
    EXPECT_EQ(single_texts[2], "b a");

    // A bad item falls back to one run per utterance, each with its own status.
    s->results.clear();
    // The pointer stays valid and only the length is bad. The call as a whole still returns 0, the
    // error shows up only in the status of item 1, and its neighbours keep their texts.
    lengths[1] = 0;
    ASSERT_EQ(transcribe::sensevoice::run_batch(session, pcm.data(), lengths.data(), 3, nullptr), 0);
    ASSERT_EQ(s->results.size(), 3u);
    EXPECT_EQ(s->results[0].text, single_texts[0]);
    EXPECT_EQ(s->results[1].status, 1);
    EXPECT_EQ(s->results[2].text, single_texts[2]);
}

TEST_F(SenseVoice, DumpsKeepTheFullLogProbabilities) {
    PlantedModel planted;
    open(planted);
    const std::vector<float> pcm = concat(tone(400.0f, 0.5f), tone(2500.0f, 0.5f));
    const std::string dir = test_support::temp_path("sensevoice-dumps");
    // Clears what an earlier run may have left, so the file read below can only come from this
    // one.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    {
        test_support::ScopedEnv env("TRANSCRIBE_DUMP_DIR", dir.c_str());
        // The reset follows the change of the variable, so the run picks up the new directory. It
        // is repeated after the block, where ScopedEnv has put the old value back, so later runs
        // do not go on dumping.
        transcribe::debug::reset_state();
        ASSERT_EQ(run(pcm), 0);
    }
    transcribe::debug::reset_state();
    // The dumped rows decode greedily to the ids the run emitted.
    std::ifstream in(dir + "/ctc.log_probs.f32", std::ios::binary | std::ios::ate);
    // The stream was opened at its end, so tellg gives the file size in bytes. Dividing by
    // sizeof(float) gives the number of values, and the read has to seek back to the start first.
    ASSERT_TRUE(in.good());
    std::vector<float> values(static_cast<size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
    const int n_vocab = static_cast<int>(planted.shape.tokens.size());
    // The dump must consist of whole vocabulary rows, since the frame count passed to greedy_ctc
    // below is the number of values divided by n_vocab.
    ASSERT_EQ(values.size() % static_cast<size_t>(n_vocab), 0u);
    std::vector<int32_t> ids;
    transcribe::sensevoice::greedy_ctc(values.data(), static_cast<int>(values.size() / n_vocab), n_vocab, ids);
    // The run decodes from the per-frame best, the dump holds the full rows, and both ways must
    // agree. Equal counts are required first because the loop uses the dumped positions to fetch
    // the run's tokens.
    ASSERT_EQ(static_cast<int>(ids.size()), transcribe_n_tokens(session));
    for (size_t i = 0; i < ids.size(); ++i) {
        transcribe_token t;
        transcribe_token_init(&t);
        ASSERT_EQ(transcribe_get_token(session, static_cast<int>(i), &t), 0);
        EXPECT_EQ(t.id, ids[i]) << i;
    }
    // Without dumps the full rows are neither computed nor read.
    auto* s = static_cast<transcribe::sensevoice::SenseVoiceSession*>(session);
    // Cleared by hand because the dumping run may have filled it; if it is still empty after the
    // next run, that run did not write it.
    s->log_probs.clear();
    ASSERT_EQ(run(pcm), 0);
    EXPECT_TRUE(s->log_probs.empty());
    EXPECT_STREQ(transcribe_full_text(session), "a b");
    std::filesystem::remove_all(dir);
}

TEST_F(SenseVoice, ProfileSwitchLogsTheTable) {
    PlantedModel planted;
    open(planted);
    const std::vector<float> pcm = concat(tone(400.0f, 0.5f), tone(2500.0f, 0.5f));
    ASSERT_EQ(run(pcm), 0);
    auto* s = static_cast<transcribe::sensevoice::SenseVoiceSession*>(session);
    // A copy, since the profiled run writes frame_best again.
    const std::vector<float> plain = s->frame_best;
    const auto before = log.lines();
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    // No profile line may exist yet, so the lines found further down must come from the second
    // run.
    EXPECT_FALSE(std::any_of(before.begin(), before.end(),
                             [](const auto& l) { return l.second.rfind("sensevoice profile: ", 0) == 0; }));
    {
        // The session already exists and has run once without the variable, so the switch has to
        // take effect for a single run, not when the session is created.
        test_support::ScopedEnv env("TRANSCRIBE_PROFILE", "1");
        ASSERT_EQ(run(pcm), 0);
    }
    EXPECT_EQ(s->frame_best, plain);  // node by node, the same numbers
    EXPECT_STREQ(transcribe_full_text(session), "a b");
    bool header = false, product = false, custom = false;
    for (const auto& l : log.lines()) {
        if (l.first != TRANSCRIBE_LOG_INFO) continue;
        header = header || l.second.rfind("sensevoice profile: | op | shape | count | ms | share |", 0) == 0;
        product = product || l.second.rfind("sensevoice profile: | MUL_MAT | ", 0) == 0;
        custom = custom || l.second.rfind("sensevoice profile: | CUSTOM | ", 0) == 0;
    }
    EXPECT_TRUE(header);
    EXPECT_TRUE(product);
    EXPECT_TRUE(custom);  // the CTC head's per-frame best
}

TEST_F(SenseVoice, RunsOfOneLengthReuseTheGraphWithFreshInputs) {
    PlantedModel planted;
    open(planted);
    auto* s = static_cast<transcribe::sensevoice::SenseVoiceSession*>(session);
    ASSERT_EQ(run(concat(tone(400.0f, 0.5f), tone(2500.0f, 0.5f))), 0);
    EXPECT_STREQ(transcribe_full_text(session), "a b");
    // The address identifies the built graph: if the next run keeps it, nothing was rebuilt.
    const ggml_cgraph* built = s->graph.graph;
    const int rows = s->built_key.T;
    ASSERT_NE(built, nullptr);

    // Same length, other audio and another language row: the same graph, new values.
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    params.language = "zh";
    // The length is again 1 s in total, so the graph can stay. The tones are swapped and the
    // language row differs, so an input left over from the first run would show as "a b" or as the
    // en tag.
    ASSERT_EQ(run(concat(tone(2500.0f, 0.5f), tone(400.0f, 0.5f)), &params), 0);
    EXPECT_EQ(s->graph.graph, built);
    EXPECT_STREQ(transcribe_full_text(session), "b a");
    EXPECT_EQ(token_texts().front(), "<|zh|>");

    // Another length builds a new graph.
    ASSERT_EQ(run(concat(tone(400.0f, 0.5f), tone(2500.0f, 0.8f))), 0);
    // The input grows from 1.0 s to 1.3 s, which needs more rows. The row count is compared and
    // not the graph address, because a new graph may be placed where the old one was.
    EXPECT_GT(s->built_key.T, rows);
    EXPECT_STREQ(transcribe_full_text(session), "a b");
    // Back on the default language, the zh row of the run before must be gone.
    EXPECT_EQ(token_texts().front(), "<|en|>");
}

TEST_F(SenseVoice, SessionsKeepTheirOwnThreadPools) {
    PlantedModel planted;
    open(planted);
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    params.n_threads = 2;
    transcribe_session* other = nullptr;
    ASSERT_EQ(transcribe_session_init(model, &params, &other), 0);
    const std::vector<float> pcm = concat(tone(2500.0f, 0.6f), tone(400.0f, 0.7f));
    auto* one = static_cast<transcribe::sensevoice::SenseVoiceSession*>(session);
    auto* two = static_cast<transcribe::sensevoice::SenseVoiceSession*>(other);
    // The two sessions take turns twice, so each also runs after the other has used the shared
    // model. The results must be equal bit for bit although the thread counts differ.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(run(pcm), 0);
        ASSERT_EQ(transcribe_run(other, pcm.data(), static_cast<int>(pcm.size()), nullptr), 0);
        EXPECT_EQ(two->frame_best, one->frame_best) << round;
        EXPECT_STREQ(transcribe_full_text(other), "b a");
    }
    EXPECT_EQ(one->cpu.pool_threads(), 1);
    // The request for 2 threads is capped by the machine, so a single-core host expects 1.
    EXPECT_EQ(two->cpu.pool_threads(), std::min(2, transcribe::hardware_threads()));
    EXPECT_NE(one->cpu.backend(), two->cpu.backend());
    const auto* sv = static_cast<const transcribe::sensevoice::SenseVoiceModel*>(model);
    // The session's CPU back end must not be one of those listed in the model's plan, or its
    // thread settings would be shared through the model.
    for (ggml_backend_t b : sv->plan.backends) EXPECT_NE(b, one->cpu.backend());
    // TearDown knows only the fixture's own session, so this one is freed here, while its model is
    // still alive.
    transcribe_session_free(other);
}

}  // namespace

namespace {

// Per-frame best ids and log-probabilities of one run of a model file.
std::vector<float> frame_best_of(const std::string& path, const std::vector<float>& pcm) {
    transcribe_model* model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), 0);
    // EXPECT does not stop the function, so a failed load ends here with an empty result, which
    // the caller refuses.
    if (model == nullptr) return {};
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    params.n_threads = 1;
    transcribe_session* session = nullptr;
    EXPECT_EQ(transcribe_session_init(model, &params, &session), 0);
    EXPECT_EQ(transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr), 0);
    // The values belong to the session, so they are copied before it is freed.
    std::vector<float> best = static_cast<transcribe::sensevoice::SenseVoiceSession*>(session)->frame_best;
    transcribe_session_free(session);
    transcribe_model_free(model);
    return best;
}

}  // namespace

// A Q8_0 model whose products the CPU back end runs from repacked weights
// gives the plain Q8_0 kernel's results: the same best token on every frame,
// log-probabilities up to the order of the sums.
TEST(SenseVoiceRepack, Q8WeightsGiveThePlainKernelsResults) {
    SenseVoiceShape shape;
    shape.matrix_type = GGML_TYPE_Q8_0;
    shape.d_model = 64;  // quantised rows need multiples of 32; groups of 16 rows repack
    shape.num_mels = 32;
    shape.d_ff = 96;
    shape.n_heads = 4;
    shape.n_blocks = 3;
    test_support::GgufWriter w;
    test_support::add_sensevoice_keys(w, shape);
    test_support::add_sensevoice_tensors(w, shape, 9);
    const std::string path = test_support::temp_path("sensevoice_q8_repack.gguf");
    ASSERT_TRUE(w.write(path));
    const std::vector<float> pcm = concat(tone(400.0f, 0.7f), tone(2500.0f, 0.6f));
    const std::vector<float> repacked = frame_best_of(path, pcm);
    // The switch acts on models loaded after it is set, and frame_best_of loads the file anew each
    // time, so the same file is run both ways. The call returns the previous setting.
    const bool saved = transcribe::load_common::set_weight_repack(false);
    const std::vector<float> plain = frame_best_of(path, pcm);
    // Restored before the first ASSERT, which could leave the test early and keep the switch off
    // for the tests that follow.
    transcribe::load_common::set_weight_repack(saved);
    ASSERT_EQ(repacked.size(), plain.size());
    // Two empty results would be equal in size and the loop below would then check nothing.
    ASSERT_FALSE(plain.empty());
    // Each frame takes two floats, the token id and then its log-probability, so frame 3 sits at
    // indexes 6 and 7. Ids are whole numbers and are compared exactly; only the log-probabilities
    // get a tolerance, since adding floats in another order rounds differently.
    for (size_t f = 0; f < plain.size(); f += 2) {
        EXPECT_EQ(repacked[f], plain[f]) << "frame " << f / 2;
        EXPECT_NEAR(repacked[f + 1], plain[f + 1], 1e-4f) << "frame " << f / 2;
    }
}
