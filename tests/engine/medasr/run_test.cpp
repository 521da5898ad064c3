// Recognition with the medasr family: planted tones to text through the C
// interface, the greedy CTC decoder, the family's limits and the batch path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "models/medasr/medasr.h"
#include "support/engine_threads.h"
#include "support/log_capture.h"
#include "support/medasr_fixture.h"
#include "support/sensevoice_planted.h"
#include "transcribe.h"

namespace {

using namespace transcribe::medasr;
using test_support::concat;
using test_support::LogCapture;
using test_support::tone;

struct Token {
    int32_t id;
    int64_t t0, t1;
    std::string text;
    bool operator==(const Token&) const = default;
};

std::vector<float> silence(int samples) { return std::vector<float>(size_t(samples), 0.0f); }

class MedAsr : public ::testing::Test {
protected:
    void open(const std::string& path) {
        ASSERT_FALSE(path.empty());
        transcribe_session_free(session);
        transcribe_model_free(model);
        session = nullptr;
        ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), 0);
        transcribe_session_params params;
        transcribe_session_params_init(&params);
        params.n_threads = test_support::engine_threads();
        ASSERT_EQ(transcribe_session_init(model, &params, &session), 0);
    }
    void open_planted(int hop_length = 160) {
        test_support::PlantedMedAsr planted;
        planted.shape.sub_channels = planted.shape.hidden;
        planted.shape.hop_length = hop_length;
        open(planted.write("planted-" + std::to_string(hop_length) + ".gguf"));
    }
    void open_random(const test_support::MedAsrShape& shape = {}) {
        open(test_support::write_medasr_model(test_support::temp_path("random.gguf"), shape, 5));
    }
    void TearDown() override {
        transcribe_session_free(session);
        transcribe_model_free(model);
    }
    transcribe_status run(const std::vector<float>& pcm) {
        return transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr);
    }
    std::vector<Token> tokens() const {
        std::vector<Token> out;
        for (int i = 0; i < transcribe_n_tokens(session); ++i) {
            transcribe_token t;
            transcribe_token_init(&t);
            EXPECT_EQ(transcribe_get_token(session, i, &t), 0);
            out.push_back({t.id, t.t0_ms, t.t1_ms, t.text});
        }
        return out;
    }
    MedAsrSession& raw() const { return *static_cast<MedAsrSession*>(session); }

    LogCapture log;
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
};

TEST_F(MedAsr, TonesDecodeToKnownText) {
    open_planted();
    struct Case {
        const char* what;
        std::vector<float> pcm;
        const char* text;
    };
    const Case cases[] = {
        {"a then b", concat(concat(tone(400.0f, 0.5f), tone(2500.0f, 0.5f)), silence(4000)), "a b"},
        // Id 2 is never emitted, and it ends a repeat as any other id does.
        {"a, control, a", concat(concat(tone(400.0f, 0.5f), tone(5500.0f, 0.5f)), tone(400.0f, 0.5f)), "a a"},
        {"control only", tone(5500.0f, 0.5f), ""},
        {"a across a pause", concat(concat(tone(400.0f, 0.4f), silence(8000)), tone(400.0f, 0.4f)), "a a"},
        {"silence", silence(16000), ""},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(run(c.pcm), 0) << c.what;
        EXPECT_STREQ(transcribe_full_text(session), c.text) << c.what;
        EXPECT_EQ(transcribe_returned_timestamp_kind(session), TRANSCRIBE_TIMESTAMPS_TOKEN) << c.what;
        EXPECT_EQ(transcribe_n_words(session), 0) << c.what;
        EXPECT_EQ(transcribe_n_segments(session), 0) << c.what;
        for (const Token& t : tokens()) EXPECT_TRUE(t.id == 4 || t.id == 5) << c.what << " " << t.id;
    }
    for (const auto& [level, line] : log.lines()) EXPECT_EQ(line.find("RoPE"), std::string::npos) << line;
}

// Token times are 40 ms per encoder frame, whatever the hop: encoder frame t
// of the planted model reads mel frame 4t + 3, so a tone starting just after
// frame 24's window is first seen at frame 25.
TEST_F(MedAsr, TokenTimesAreFortyMillisecondsPerFrame) {
    struct Case {
        int hop;
        int tone_start;  // samples
    };
    for (const Case c : {Case{160, 16300}, Case{320, 32100}}) {
        open_planted(c.hop);
        ASSERT_EQ(run(concat(silence(c.tone_start), tone(2500.0f, 0.3f))), 0) << c.hop;
        const std::vector<Token> got = tokens();
        ASSERT_EQ(got.size(), 1u) << c.hop;
        EXPECT_EQ(got[0], (Token{5, 1000, 1040, "\xE2\x96\x81" "b"})) << c.hop;
        EXPECT_STREQ(transcribe_full_text(session), "b");
    }
}

TEST(MedAsrCtc, GreedyDecodingTable) {
    // One row per frame of 10 classes; each frame's argmax is the listed class.
    struct Case {
        std::vector<int> argmax;
        std::vector<int32_t> ids, frames;
    };
    const Case cases[] = {
        {{7, 0, 7}, {7, 7}, {0, 2}},
        {{7, 7, 7}, {7}, {0}},
        {{2, 5}, {5}, {1}},
        {{5, 2, 5}, {5, 5}, {0, 2}},
        {{1, 3, 1}, {}, {}},
        {{0, 0}, {}, {}},
        {{}, {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<float> logits(c.argmax.size() * 10, 0.0f);
        for (size_t t = 0; t < c.argmax.size(); ++t) logits[t * 10 + size_t(c.argmax[t])] = 1.0f;
        std::vector<int32_t> ids = {99}, frames = {99};
        decode_ctc_greedy(logits.data(), 10, int(c.argmax.size()), 0, ids, frames);
        EXPECT_EQ(ids, c.ids) << testing::PrintToString(c.argmax);
        EXPECT_EQ(frames, c.frames) << testing::PrintToString(c.argmax);
    }
    // A tie at 4 and 9 goes to the lower index.
    std::vector<float> tie(10, 0.0f);
    tie[4] = tie[9] = 2.0f;
    std::vector<int32_t> ids, frames;
    decode_ctc_greedy(tie.data(), 10, 1, 0, ids, frames);
    EXPECT_EQ(ids, std::vector<int32_t>{4});
    // One class: always class 0.
    const float single[] = {-1.0f, 3.0f};
    decode_ctc_greedy(single, 1, 2, 9, ids, frames);
    EXPECT_EQ(ids, (std::vector<int32_t>{0}));
}

TEST(MedAsrLimits, FrameDurationAndMaxAudio) {
    struct Case {
        int hop, rate, stride, layers, max_pos;
        int64_t per_frame, max_ms;
    };
    const Case cases[] = {
        {160, 16000, 2, 2, 3000, 40, 120000},
        {160, 16000, 2, 2, 5000, 40, 200000},
        {320, 16000, 2, 2, 3000, 80, 240000},
        {160, 16000, 0, 2, 3000, 40, 120000},  // no stride: a factor of 4
        {160, 16000, 2, 2, 0, 40, 0},
        {0, 16000, 2, 2, 3000, 0, 0},
        {160, 0, 2, 2, 3000, 0, 0},
        {1, 16000, 2, 2, 3000, 0, 0},  // below a millisecond per frame
    };
    for (const Case& c : cases) {
        MedAsrHParams h;
        h.hop_length = c.hop;
        h.sample_rate = c.rate;
        h.sub_stride = c.stride;
        h.sub_n_layers = c.layers;
        h.max_pos_emb = c.max_pos;
        EXPECT_EQ(medasr_ms_per_encoder_frame(h), c.per_frame) << c.hop << " " << c.stride << " " << c.max_pos;
        EXPECT_EQ(medasr_max_audio_ms(h), c.max_ms) << c.hop << " " << c.stride << " " << c.max_pos;
    }
}

// 3001 encoder frames (12007 mel frames) is one beyond the rotary range: a
// warning, and the run goes on.
TEST_F(MedAsr, BeyondTheRotaryRangeWarnsAndRuns) {
    test_support::MedAsrShape shape;
    shape.n_layers = 1;
    open_random(shape);
    ASSERT_EQ(run(silence(160 * 12006 + 400)), 0);
    bool warned = false;
    for (const auto& [level, line] : log.lines()) {
        warned = warned || (level == TRANSCRIBE_LOG_WARN &&
                            line == "medasr run: audio is 120.0 s (3001 encoder frames), beyond the 3000-frame RoPE "
                                    "range this model was trained on; transcription may be degraded past this point. "
                                    "See transcribe_capabilities.max_audio_ms.");
    }
    EXPECT_TRUE(warned);
    EXPECT_EQ(raw().logits.size(), size_t(3001 * shape.vocab()));
}

// Too few mel frames for the unpadded subsampling: status 1 before any
// graph is built (the tensor library would stop the process).
TEST_F(MedAsr, TooShortForTheSubsampling) {
    open_random();
    struct Case {
        int samples;  // mel frames = (samples - 400) / 160 + 1
        transcribe_status status;
    };
    const Case cases[] = {
        {880, TRANSCRIBE_ERR_INVALID_ARGUMENT},   // 4 frames
        {1200, TRANSCRIBE_ERR_INVALID_ARGUMENT},  // 6 frames: 2 after the first convolution, none after the second
        {399, TRANSCRIBE_ERR_INVALID_ARGUMENT},   // no frame at all
        {1360, TRANSCRIBE_OK},                    // 7 frames: 1 encoder frame
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(silence(c.samples)), c.status) << c.samples;
        if (c.status != TRANSCRIBE_OK) {
            EXPECT_EQ(raw().ctx_compute, nullptr) << c.samples;
        }
    }
    EXPECT_EQ(raw().logits.size(), size_t(test_support::MedAsrShape{}.vocab()));
}

TEST_F(MedAsr, ArgumentsAndAbort) {
    open_random();
    const std::vector<float> pcm = silence(4000);
    EXPECT_EQ(transcribe::medasr::run(nullptr, pcm.data(), 4000, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe::medasr::run(session, nullptr, 4000, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe::medasr::run(session, pcm.data(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    raw().abort_callback = [](void*) { return 1; };
    EXPECT_EQ(transcribe::medasr::run(session, pcm.data(), 4000, nullptr), TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(raw().aborted, 1);
    raw().abort_callback = nullptr;
}

// The batch path gives each item what its own run gives.
// Random weights check the batch's logits (every padded frame masked)
// against single runs within a tolerance; texts and tokens must be the
// single runs' exactly on the planted model, whose head wins every frame by
// a clear margin: a random head meets near ties that the two paths'
// rounding breaks either way.
TEST_F(MedAsr, BatchEqualsSingleRuns) {
    struct Case {
        const char* what;
        bool planted;
        std::vector<std::vector<float>> pcm;
    };
    auto noise = [](std::vector<int> samples) {
        std::vector<std::vector<float>> out;
        for (size_t i = 0; i < samples.size(); ++i) {
            out.push_back(test_support::random_values(size_t(samples[i]), uint32_t(40 + i), 0.3f));
        }
        return out;
    };
    const Case cases[] = {
        {"equal lengths", false, noise({12000, 12000, 12000})},
        {"unequal lengths", false, noise({16000, 5000, 9100})},
        {"planted tones", true,
         {concat(tone(400.0f, 0.5f), silence(3000)), concat(concat(tone(2500.0f, 0.4f), silence(4000)), tone(400.0f, 0.4f)),
          tone(2500.0f, 0.3f)}},
    };
    for (const Case& c : cases) {
        transcribe_session_free(session);
        transcribe_model_free(model);
        session = nullptr;
        model = nullptr;
        if (c.planted) {
            open_planted();
        } else {
            open_random();
        }
        const std::vector<std::vector<float>>& pcm = c.pcm;
        std::vector<std::vector<float>> single_logits;
        std::vector<std::string> single_text;
        std::vector<std::vector<Token>> single_tokens;
        for (const auto& p : pcm) {
            ASSERT_EQ(run(p), 0) << c.what;
            single_logits.push_back(raw().logits);
            single_text.push_back(transcribe_full_text(session));
            single_tokens.push_back(tokens());
        }
        std::vector<const float*> ptrs;
        std::vector<int> counts;
        for (const auto& p : pcm) {
            ptrs.push_back(p.data());
            counts.push_back(int(p.size()));
        }
        raw().results.clear();
        ASSERT_EQ(transcribe::medasr::run_batch(session, ptrs.data(), counts.data(), int(pcm.size()), nullptr), 0);
        ASSERT_EQ(raw().results.size(), pcm.size()) << c.what;
        const size_t stride = raw().logits.size() / pcm.size();
        for (size_t i = 0; i < pcm.size(); ++i) {
            const auto& r = raw().results[i];
            EXPECT_EQ(r.status, 0) << c.what << " " << i;
            if (c.planted) {
                EXPECT_FALSE(single_text[i].empty()) << i;
                EXPECT_EQ(r.text, single_text[i]) << c.what << " " << i;
                ASSERT_EQ(r.tokens.size(), single_tokens[i].size()) << c.what << " " << i;
                for (size_t k = 0; k < r.tokens.size(); ++k) {
                    EXPECT_EQ(r.tokens[k].id, single_tokens[i][k].id);
                    EXPECT_EQ(r.tokens[k].t0_ms, single_tokens[i][k].t0);
                }
            }
            // The item's valid frames hold its own logits.
            const std::vector<float>& own = single_logits[i];
            ASSERT_LE(own.size(), stride);
            for (size_t k = 0; k < own.size(); ++k) {
                EXPECT_NEAR(raw().logits[i * stride + k], own[k], 1e-4) << c.what << " " << i << " " << k;
            }
        }
    }
}

TEST_F(MedAsr, BatchOfPlantedTones) {
    open_planted();
    const std::vector<float> a = concat(tone(400.0f, 0.5f), silence(3000));
    const std::vector<float> ab = concat(concat(tone(400.0f, 0.5f), tone(2500.0f, 0.5f)), silence(3000));
    const float* ptrs[] = {ab.data(), a.data()};
    const int counts[] = {int(ab.size()), int(a.size())};
    ASSERT_EQ(transcribe::medasr::run_batch(session, ptrs, counts, 2, nullptr), 0);
    ASSERT_EQ(raw().results.size(), 2u);
    EXPECT_EQ(raw().results[0].text, "a b");
    EXPECT_EQ(raw().results[1].text, "a");
}

// A failed front end or an item without an encoder frame falls back to one
// run per item, each with its own status; a batch whose longest item is too
// short is refused.
TEST_F(MedAsr, BatchFallbacksAndRefusals) {
    open_random();
    const std::vector<float> ok = silence(8000), short_item = silence(1200);
    {
        const float* ptrs[] = {ok.data(), nullptr, short_item.data()};
        const int counts[] = {8000, 8000, 1200};
        raw().results.clear();
        ASSERT_EQ(transcribe::medasr::run_batch(session, ptrs, counts, 3, nullptr), 0);
        ASSERT_EQ(raw().results.size(), 3u);
        EXPECT_EQ(raw().results[0].status, 0);
        EXPECT_EQ(raw().results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(raw().results[2].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    }
    {
        const float* ptrs[] = {ok.data(), short_item.data()};
        const int counts[] = {8000, 1200};
        raw().results.clear();
        ASSERT_EQ(transcribe::medasr::run_batch(session, ptrs, counts, 2, nullptr), 0);
        ASSERT_EQ(raw().results.size(), 2u);
        EXPECT_EQ(raw().results[0].status, 0);
        EXPECT_EQ(raw().results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    }
    const float* ptrs[] = {short_item.data(), short_item.data()};
    const int counts[] = {1200, 1200};
    EXPECT_EQ(transcribe::medasr::run_batch(session, ptrs, counts, 2, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe::medasr::run_batch(session, ptrs, counts, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe::medasr::run_batch(session, nullptr, counts, 2, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace
